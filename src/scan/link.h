// Reply linking: every message of an echo area whose REPLY names the MSGID
// of another message there gets that message's unique id as its reply-to,
// and every message the unique ids of up to nine replies. With LinkOnTheFly
// the area's reply-index file is written anew from what was read, so that
// replies tossed later find their parents as they are stored.
#pragma once

#include <cstdint>

#include "area/session.h"
#include "config/areas.h"

namespace qv {

struct SystemConfig;

// What the linking of one area did, for the command's summary.
struct LinkTally {
  uint32_t iMessages = 0;  // messages read
  uint32_t iWritten = 0;   // headers written because their links changed
  uint32_t iFailed = 0;    // headers that could not be written
  bool iSkippedLocked = false;  // the base was locked by another program
};

// Links the replies of an echo area (areas of other kinds are left alone,
// nothing opened). With linkAll false, only an area that received mail in
// this run is treated. The session keeps the area open and locked
// afterwards; the caller closes it. A base locked by another program is
// skipped whole; only headers whose links change are written.
LinkTally linkArea(const SystemConfig& cfg, WriteSession& session, const Area& area, bool linkAll);

}  // namespace qv
