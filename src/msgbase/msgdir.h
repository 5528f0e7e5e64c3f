// *.MSG message bases: a directory with one file per message, each a
// 190-byte header and the text, shared with the editors of the FidoNet world.
// Message numbers are positions in the ascending list of file numbers; the
// unique id of a message is its file number. In an echo area 1.msg holds the
// high-water mark and is not a message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "msgbase/baseplace.h"
#include "msgbase/basereport.h"
#include "msgbase/msgapi.h"

namespace qv {

// place.iDir is the area's directory; with Create and CreateIfMissing it is
// made with its missing parents. The open area in *area, or why there is none.
Status openMsgBase(const BasePlace& place, BaseOpenMode mode, bool echo, std::unique_ptr<MsgArea>* area);

struct MsgDirInfo {
  uint32_t numMessages = 0;
  uint32_t highestMessage = 0;  // the largest file number of a message
  uint32_t highWater = 0;       // the mark as a message number
  uint32_t highWaterFile = 0;   // the file number stored in 1.msg
  uint32_t nextUid = 0;         // the file number the next new message gets
  // Echo areas whose 1.msg is a real message cannot store a mark.
  bool markBlocked = false;
};

// A failure when path is not a directory.
Status msgDirInfo(const std::string& path, bool echo, MsgDirInfo* info);

// Looks at every file of the area: names, sizes, header fields, reply links,
// the high-water record. A failure when the area cannot be read at all.
Status checkMsgBase(const std::string& path, bool echo, BaseReport* report);

}  // namespace qv
