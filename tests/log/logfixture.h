// A fresh directory and a host whose clock stands still unless moved, for
// the log tests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/files.h"
#include "common/tempdir.h"
#include "log/log.h"
#include "platform/env.h"

namespace qv::test {

// The real host with a fixed clock and an open() that can be made to fail.
class StillClockEnv : public EnvWrapper {
 public:
  StillClockEnv() : EnvWrapper(Env::host()) {}
  std::time_t now() override { return iNow; }
  LocalTime localTime(std::time_t) override { return iTime; }
  // A file whose writes stop half way with an error while the host says so.
  class FailingFile : public FileWrapper {
   public:
    FailingFile(std::unique_ptr<File> f, StillClockEnv& env) : FileWrapper(std::move(f)), iEnv(env) {}
    bool write(const void* b, size_t n) override {
      if (iEnv.iFailWrites == 0) return FileWrapper::write(b, n);
      FileWrapper::write(b, n / 2);  // the disk filled up half way
      errno = iEnv.iFailWrites;
      return false;
    }
    bool close() override {
      bool ok = FileWrapper::close();
      if (iEnv.iFailClose == 0) return ok;
      errno = iEnv.iFailClose;
      return false;
    }

   private:
    StillClockEnv& iEnv;
  };

  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override {
    if (iFailOpen) {
      if (e) *e = iFailOpen;
      return nullptr;
    }
    std::unique_ptr<File> f = EnvWrapper::open(p, m, e, r);
    if (!f) return f;
    return std::make_unique<FailingFile>(std::move(f), *this);
  }

  LocalTime iTime{2026, 3, 5, 14, 3, 9, 4, 63};  // whatever the clock says
  std::time_t iNow = 1000;
  int iFailOpen = 0;    // an errno to fail every open with
  int iFailWrites = 0;  // an errno to fail every write with
  int iFailClose = 0;   // an errno for the close to report
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(iDir.path().empty());
    iScope = std::make_unique<ScopedEnv>(iEnv);
  }
  void TearDown() override {
    closeLog();
    setLogLevel(9);
    iScope.reset();
  }
  std::string path(const std::string& name) const { return iDir / name; }
  std::string get(const std::string& name) const {
    return fileBytes(path(name));
  }
  void put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(writeFileAtomically(path(name), content));
  }
  // Opens the log quietly (its console line is not what these tests look at).
  void open(const std::string& name = "QUORVEL.LOG") {
    ::testing::internal::CaptureStdout();
    bool ok = openLog(path(name));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
  }

  StillClockEnv iEnv;
  std::unique_ptr<ScopedEnv> iScope;
  TempDir iDir{"qv-log"};
};

}  // namespace qv::test
