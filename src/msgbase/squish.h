// Squish message bases: a .sqd data file of frames and a .sqi index of
// 12-byte records, shared with the editors and readers of the FidoNet world.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "msgbase/baseplace.h"
#include "msgbase/basereport.h"
#include "msgbase/msgapi.h"

namespace qv {

// place.iPath is the base without .sqd/.sqi, place.iDir its folder. The open
// base in *area, or why it cannot be opened or created.
Status openSquishBase(const BasePlace& place, BaseOpenMode mode, std::unique_ptr<MsgArea>* area);

// Validates both chains, the index and its hashes, the counts, frame bounds,
// rising unique ids and the high-water mark. A failure when the base cannot
// be opened at all (missing files, damaged base header).
Status checkSquishBase(const std::string& path, BaseReport* report);

struct SquishInfo {
  uint32_t numMessages = 0, highestMessage = 0, highWater = 0, nextUid = 0, freeFrames = 0;
  uint64_t freeBytes = 0;
  // A pack was interrupted between its renames; the next writing open
  // finishes it.
  bool unfinishedPack = false;
};

// highWater is the mark as a message number.
Status squishInfo(const std::string& path, SquishInfo* info);

// Rewrites the base without free frames, keeping unique ids, the high-water
// mark and reply links, and every message the message chain or the index
// reaches (numbers stay unless a damaged message could not be kept). The
// base must not be open in other programs; ours follow it. Refused with Busy
// when the lock cannot be taken, with Corrupt when the unique ids cannot be
// put in order. The old files are kept as BASE.sqd.bak and BASE.sqi.bak until
// both new ones are in; they stay when something could not be kept, which
// report->problems then lists.
Status packSquishBase(const std::string& path, BaseReport* report = nullptr);

}  // namespace qv
