// Files that fail as the host's can: on a full disk, or locked by another
// program. What they do not fail passes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"

namespace qv::test {

class FullFile : public FileWrapper {
 public:
  using FileWrapper::FileWrapper;
  bool write(const void*, size_t) override { return false; }
  bool writeAt(uint64_t, const void*, size_t) override { return false; }
};

// A file on a disk with a little room left: small writes (a packet's or a
// base's header) still go, larger ones (the messages a toss held) fail.
class NearlyFullFile : public FileWrapper {
 public:
  static constexpr size_t kRoom = 300;
  using FileWrapper::FileWrapper;
  bool write(const void* b, size_t n) override { return n <= kRoom && FileWrapper::write(b, n); }
  bool writeAt(uint64_t o, const void* b, size_t n) override { return n <= kRoom && FileWrapper::writeAt(o, b, n); }
};

// A file whose every lock is held by another program.
class BusyFile : public FileWrapper {
 public:
  using FileWrapper::FileWrapper;
  bool lock(uint64_t, uint64_t, bool, bool) override { return false; }
};

// A host on which another program holds every Squish lock; its waits
// for a lock are counted, not slept.
class BusyLockEnv : public EnvWrapper {
 public:
  BusyLockEnv() : EnvWrapper(Env::host()) {}
  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override {
    std::unique_ptr<File> f = EnvWrapper::open(p, m, e, r);
    if (f && p.size() > 4 && p.compare(p.size() - 4, 4, ".sqd") == 0) return std::make_unique<BusyFile>(std::move(f));
    return f;
  }
  void sleepMs(unsigned ms) override { iSlept += ms; }
  unsigned iSlept = 0;
};

}  // namespace qv::test
