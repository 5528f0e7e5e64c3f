// One run at a time: a kernel lock on quorvel.lck beside the main
// configuration keeps two runs from filling and packing the same work
// directory, or writing the same areas file. A killed run never leaves it
// held.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/status.h"

namespace qv {

constexpr const char* kRunLockName = "quorvel.lck";

// quorvel.lck in the directory of the main configuration file (the current
// directory for a bare file name, and when the file does not exist, since
// its directory may not exist either).
std::string runLockPath(const std::string& mainConfig);

// Whether a run with these command words takes the lock: every run but one
// without words or whose words are all a SEND command (a SEND with too few
// words goes on with the next word, which is then a command word of its
// own). A run without the lock rewrites no areas file.
bool needsRunLock(const std::vector<std::string>& words);

class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock without waiting. Busy when another run holds it.
  Status take(const std::string& path);
  bool held() const { return iFile != nullptr; }

 private:
  std::unique_ptr<File> iFile;  // the lock lasts while it is open
};

}  // namespace qv
