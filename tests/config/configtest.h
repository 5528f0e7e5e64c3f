// What the configuration tests share: a fresh directory per test, files put
// into it, and the console captured while a configuration is read.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "config/reader.h"
#include "config/sysconfig.h"
#include "platform/env.h"

namespace qv::test {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    iDir = tmpl;
  }
  void TearDown() override {
    if (!iDir.empty()) Env::host().removeTree(iDir);
  }

  const std::string& dir() const { return iDir; }
  std::string path(const std::string& name) const { return joinPath(iDir, name); }

  // Writes name (relative to the directory) and returns its full path.
  std::string put(const std::string& name, const std::string& content) {
    std::string full = path(name);
    auto f = Env::host().open(full, OpenMode::kTruncate);
    EXPECT_TRUE(f) << full;
    if (f) {
      EXPECT_TRUE(f->write(content.data(), content.size()));
      EXPECT_TRUE(f->close());
    }
    return full;
  }
  std::string get(const std::string& name) const {
    std::string s;
    readWholeFile(path(name), &s);
    return s;
  }

  // Reads one file into cfg and returns what went to the console.
  std::string readCaptured(SystemConfig& cfg, const std::string& file) {
    ::testing::internal::CaptureStdout();
    readConfigFile(cfg, file);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  // Puts the text into "test.cfg", reads it, returns the console output with
  // every occurrence of the file's path replaced by "F".
  std::string readText(SystemConfig& cfg, const std::string& text, const std::string& name = "test.cfg") {
    std::string file = put(name, text);
    return withF(readCaptured(cfg, file), file);
  }

  static std::string withF(std::string out, const std::string& file) {
    for (size_t at = out.find(file); at != std::string::npos; at = out.find(file, at + 1)) {
      out.replace(at, file.size(), "F");
    }
    return out;
  }

  std::string iDir;
};

}  // namespace qv::test
