/*
 * Turns the session's status into three outcomes and logs both failures, so callers need only
 * branch.
 */
#include "scan/walkopen.h"

#include "log/log.h"

namespace qv {

WalkOpen openForWalk(WriteSession& session, const Area& area) {
  Status st = session.openAndLock(area);
  if (st) return WalkOpen::kOpen;
  // Only kBusy counts as locked; any other failure falls through to kFailed.
  if (st.code() == Status::Code::kBusy) {
    logMessage(1, "Unable to lock %s", area.iTag.c_str());
    return WalkOpen::kLocked;
  }
  logMessage(0, "Unable to open area %s: %s", area.iTag.c_str(), st.message().c_str());
  return WalkOpen::kFailed;
}

}  // namespace qv
