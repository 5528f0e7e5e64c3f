// A file on a full disk: every write fails, reads and the rest pass through.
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

}  // namespace qv::test
