// What the configuration tests share: a fresh directory per test, files put
// into it, and the console captured while a configuration is read.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/files.h"
#include "common/tempdir.h"
#include "config/reader.h"
#include "config/sysconfig.h"
#include "platform/env.h"

namespace qv::test {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(iDir.path().empty()); }

  const std::string& dir() const { return iDir.path(); }
  std::string path(const std::string& name) const { return iDir / name; }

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
    return fileBytes(path(name));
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
      out.replace(at, file.size(), 1, 'F');
    }
    return out;
  }

  TempDir iDir{"qv-config"};
};

// Every field the area-line writer writes, compared.
inline void expectSameArea(const Area& want, const Area* got) {
  ASSERT_NE(got, nullptr) << want.iTag;
  EXPECT_EQ(got->iKind, want.iKind);
  EXPECT_EQ(got->iTag, want.iTag);
  EXPECT_EQ(got->iPath, want.iPath);
  EXPECT_EQ(got->iBaseType, want.iBaseType);
  EXPECT_EQ(got->iAka, want.iAka);
  EXPECT_EQ(got->iReadLevel, want.iReadLevel);
  EXPECT_EQ(got->iWriteLevel, want.iWriteLevel);
  EXPECT_EQ(got->iGroup, want.iGroup);
  EXPECT_EQ(got->iRetentionDays, want.iRetentionDays);
  EXPECT_EQ(got->iMaxMessages, want.iMaxMessages);
  EXPECT_EQ(got->iSkipMessages, want.iMaxMessages != 0 ? want.iSkipMessages : 0);
  EXPECT_EQ(got->iDescription, want.iDescription);
  const NetAddrTree* sets[][2] = {{&want.iLinks, &got->iLinks},
                                  {&want.iReadOnlyLinks, &got->iReadOnlyLinks},
                                  {&want.iPlusList, &got->iPlusList},
                                  {&want.iBangList, &got->iBangList}};
  for (auto& s : sets) {
    std::string a, b;
    for (NetAddrTreeIterator it(*s[0]); it.valid(); it.next()) a += it.current()->toString() + " ";
    for (NetAddrTreeIterator it(*s[1]); it.valid(); it.next()) b += it.current()->toString() + " ";
    EXPECT_EQ(a, b) << want.iTag;
  }
}

}  // namespace qv::test
