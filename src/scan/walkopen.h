// Opening an area for a command that walks it (export, linking).
#pragma once

#include "area/session.h"
#include "config/areas.h"

namespace qv {

enum class WalkOpen { kOpen, kLocked, kFailed };

// Opens and locks the area through the session. A base another program
// holds locked is skipped whole (changes without the lock could cross that
// program's writing, and marks that fail would send everything again):
// "Unable to lock %s" at level 1. Any other failure is said at level 0.
WalkOpen openForWalk(WriteSession& session, const Area& area);

}  // namespace qv
