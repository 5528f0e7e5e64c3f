/*
 * Places the lock file, judges from the command words whether a run needs it, and locks it through
 * Env.
 */
#include "run/runlock.h"

#include "support/textcase.h"

namespace qv {

std::string runLockPath(const std::string& mainConfig) {
  if (!Env::get().exists(mainConfig)) return kRunLockName;
  std::string dir;
  splitPath(mainConfig, &dir, nullptr);
  return joinPath(dir, kRunLockName);
}

bool needsRunLock(const std::vector<std::string>& words) {
  for (size_t at = 0; at < words.size(); ++at) {
    if (!equalsNoCase(words[at], "send")) return true;
    // "SEND a b" has two words left and stops here; "SEND toss" has one, so toss is tested next
    // and takes the lock.
    if (words.size() - at - 1 >= 2) return false;  // a complete SEND ends the run
  }
  return false;
}

Status RunLock::take(const std::string& path) { return Env::get().lockExclusive(path, &iFile); }

}  // namespace qv
