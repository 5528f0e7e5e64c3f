// The fixture of the host tests: a fresh directory for each test, and
// whole files in it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "common/tempdir.h"
#include "platform/env.h"

namespace qv::test {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(iTmp.path().empty()) << "no temporary directory"; }

  const std::string& dir() const { return iTmp.path(); }
  std::string path(const std::string& name) const { return dir() + "/" + name; }
  void put(const std::string& name, const std::string& content) {
    auto f = Env::host().open(path(name), OpenMode::kTruncate);
    ASSERT_TRUE(f) << name;
    ASSERT_TRUE(f->write(content.data(), content.size()));
    ASSERT_TRUE(f->close());
  }
  std::string get(const std::string& name) {
    return readBytes(path(name));
  }

  TempDir iTmp{"qv-platform"};
};

}  // namespace qv::test
