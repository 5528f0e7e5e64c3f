// An Env for the outbound tests: records sleeps instead of sleeping, can
// pretend a flag is busy, a flag cannot be deleted, or a flow file cannot be
// written, and can stand in another current directory.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace qv::test {

class FaultEnv : public EnvWrapper {
 public:
  enum class FlowFault { kNone, kOpen, kWrite, kPartialWrite, kClose };

  FaultEnv() : EnvWrapper(Env::host()) {}

  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override;
  Status createExclusive(const std::string& p) override {
    ++iCreateCalls;
    if (iCreateFailures > 0) {
      --iCreateFailures;
      if (iCreateError == EEXIST) return Status::error(Status::Code::Exists, p + ": taken", EEXIST);
      return Status::error(Status::Code::IoError, p + ": refused", iCreateError);
    }
    return EnvWrapper::createExclusive(p);
  }
  bool remove(const std::string& p) override {
    ++iRemoveCalls;
    if (iRemoveDenied) return false;
    return EnvWrapper::remove(p);
  }
  void sleepMs(unsigned ms) override { iSleeps.push_back(ms); }
  std::string currentDir() override { return iCwd.empty() ? EnvWrapper::currentDir() : iCwd; }

  int iCreateFailures = 0;  // the next so many exclusive creations fail
  int iCreateError = EEXIST;  // with this errno (another program's flag)
  int iCreateCalls = 0;
  bool iRemoveDenied = false;
  int iRemoveCalls = 0;
  std::vector<unsigned> iSleeps;
  std::string iCwd;
  FlowFault iFlowFault = FlowFault::kNone;
};

// Forwards to a real file, failing as the FaultEnv says.
class FaultFile : public FileWrapper {
 public:
  FaultFile(std::unique_ptr<File> target, FaultEnv::FlowFault fault) : FileWrapper(std::move(target)), iFault(fault) {}
  bool write(const void* b, size_t n) override {
    if (iFault == FaultEnv::FlowFault::kWrite) return false;
    if (iFault == FaultEnv::FlowFault::kPartialWrite) {
      FileWrapper::write(b, n / 2);  // the disk filled up halfway
      return false;
    }
    return FileWrapper::write(b, n);
  }
  bool close() override {
    bool ok = FileWrapper::close();
    return iFault == FaultEnv::FlowFault::kClose ? false : ok;
  }

 private:
  FaultEnv::FlowFault iFault;
};

inline std::unique_ptr<File> FaultEnv::open(const std::string& p, OpenMode m, int* e, OpenRule r) {
  bool flow = p.size() > 3 && p.compare(p.size() - 2, 2, "lo") == 0 && p[p.size() - 4] == '.';
  if (!flow || iFlowFault == FlowFault::kNone) return EnvWrapper::open(p, m, e, r);
  if (iFlowFault == FlowFault::kOpen) {
    if (e) *e = 28;  // ENOSPC
    return nullptr;
  }
  std::unique_ptr<File> inner = EnvWrapper::open(p, m, e, r);
  if (!inner) return nullptr;
  return std::make_unique<FaultFile>(std::move(inner), iFlowFault);
}

}  // namespace qv::test
