// Whole files as bytes: read through the installed Env or past it, and
// written anew.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/env.h"

namespace qv::test {

// The file's bytes, the test failing when it cannot be read.
inline std::string readBytes(const std::string& path) {
  std::string s;
  EXPECT_TRUE(readWholeFile(path, &s)) << path;
  return s;
}

// The file's bytes, "" when it is missing or cannot be read.
inline std::string fileBytes(const std::string& path) {
  std::string s;
  readWholeFile(path, &s);
  return s;
}

// The file's bytes read past any Env a test has installed; "<missing>"
// when it cannot be opened.
inline std::string hostFileText(const std::string& path) {
  std::unique_ptr<File> file = Env::host().open(path, OpenMode::kRead);
  if (!file) return "<missing>";
  std::string text;
  char buf[4096];
  long n;
  while ((n = file->read(buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Writes the file anew through the installed Env.
inline void writeBytes(const std::string& path, const std::string& bytes) {
  auto f = Env::get().open(path, OpenMode::kTruncate);
  ASSERT_TRUE(f) << path;
  ASSERT_TRUE(f->write(bytes.data(), bytes.size()));
  ASSERT_TRUE(f->close());
}

}  // namespace qv::test
