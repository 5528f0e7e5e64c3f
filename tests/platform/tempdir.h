// A fresh directory under /tmp for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/env.h"

namespace qv::test {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/qv-platform-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    iDir = tmpl;
  }
  void TearDown() override {
    // iDir stays empty when SetUp fails, and then there is nothing to remove.
    if (!iDir.empty()) Env::host().removeTree(iDir);
  }
  std::string path(const std::string& name) const { return iDir + "/" + name; }
  void put(const std::string& name, const std::string& content) {
    auto f = Env::host().open(path(name), OpenMode::kTruncate);
    // A failed ASSERT returns from put only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(f) << name;
    ASSERT_TRUE(f->write(content.data(), content.size()));
    ASSERT_TRUE(f->close());
  }
  std::string get(const std::string& name) {
    std::string s;
    EXPECT_TRUE(readWholeFile(path(name), &s)) << name;
    return s;
  }

  std::string iDir;
};

}  // namespace qv::test
