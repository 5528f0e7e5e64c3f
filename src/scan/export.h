// Echomail export: the local messages written into an echo area since its
// high-water mark, packed and written for each link of the area, then
// marked as exported in the base.
#pragma once

#include <cstdint>

#include "area/session.h"
#include "config/areas.h"

namespace qv {

// What the export of one area did, for the command's summary.
struct ExportTally {
  uint32_t iExported = 0;  // messages written for their links and marked
  uint32_t iCopies = 0;    // copies written to the outbound
  uint32_t iLeft = 0;      // messages found but left for the next run
  bool iSkippedLocked = false;  // the base was locked by another program
};

// Exports the new local messages of an echo area (areas of other kinds are
// left alone, nothing opened) through the session, which keeps the area
// open and locked afterwards; the caller closes it. A base locked by
// another program is skipped whole: nothing is sent or marked there. A
// message is marked only once every copy of it is with the operating
// system; one whose copy, mark or text failed is tried again by the next
// run, and the high-water mark stops before the first of those.
ExportTally exportArea(WriteSession& session, const Area& area);

}  // namespace qv
