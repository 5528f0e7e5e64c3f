// Files that fail as the host's can: on a full disk, or locked by another
// program. What they do not fail passes through.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace qv::test
