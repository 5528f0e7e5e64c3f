// Squish message bases: a .sqd data file of frames and a .sqi index of
// 12-byte records, shared with the editors and readers of the FidoNet world.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"

namespace qv {

// path is the base without .sqd/.sqi; mode kOpenExisting, kOpenCreate or
// kOpenCreateIfMissing. Null when the base cannot be opened or created.
std::unique_ptr<MsgArea> openSquishBase(const std::string& path, int mode);

struct BaseReport {
  std::vector<std::string> problems;  // faults of the base
  std::vector<std::string> notes;     // harmless findings (unreachable space)
};

// Validates both chains, the index and its hashes, the counts, frame bounds,
// rising unique ids and the high-water mark. False when the base cannot be
// opened at all (missing files, damaged base header); *error says why.
bool checkSquishBase(const std::string& path, BaseReport* report, std::string* error);

struct SquishInfo {
  uint32_t numMessages = 0, highestMessage = 0, highWater = 0, nextUid = 0, freeFrames = 0;
  uint64_t freeBytes = 0;
};

// highWater is the mark as a message number.
bool squishInfo(const std::string& path, SquishInfo* info, std::string* error);

// Rewrites the base without free frames, keeping numbers, unique ids, the
// high-water mark and reply links. Refuses when the lock cannot be taken.
// The old files stay as BASE.sqd.bak/BASE.sqi.bak until both are replaced.
bool packSquishBase(const std::string& path, std::string* error);

}  // namespace qv
