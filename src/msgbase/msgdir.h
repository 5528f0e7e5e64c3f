// *.MSG message bases: a directory with one file per message, each a
// 190-byte header and the text, shared with the editors of the FidoNet world.
// Message numbers are positions in the ascending list of file numbers; the
// unique id of a message is its file number. In an echo area 1.msg holds the
// high-water mark and is not a message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "msgbase/msgapi.h"
#include "msgbase/squish.h"

namespace qv {

// path is the area's directory; mode kOpenExisting (the directory must
// exist), kOpenCreate (created with missing parents; refused when it already
// holds messages) or kOpenCreateIfMissing. Null when it cannot be opened.
std::unique_ptr<MsgArea> openMsgBase(const std::string& path, int mode, bool echo);

struct MsgDirInfo {
  uint32_t numMessages = 0;
  uint32_t highestMessage = 0;  // the largest file number of a message
  uint32_t highWater = 0;       // the mark as a message number
  uint32_t highWaterFile = 0;   // the file number stored in 1.msg
  uint32_t nextUid = 0;         // the file number the next new message gets
  // Echo areas whose 1.msg is a real message cannot store a mark.
  bool markBlocked = false;
};

// False when path is not a directory; *error says why.
bool msgDirInfo(const std::string& path, bool echo, MsgDirInfo* info, std::string* error);

// Looks at every file of the area: names, sizes, header fields, reply links,
// the high-water record. False when the area cannot be read at all.
bool checkMsgBase(const std::string& path, bool echo, BaseReport* report, std::string* error);

// The name the high-water record carries as sender and addressee (the one
// the other libraries of the field look for).
extern const char kMsgHighWaterName[];

}  // namespace qv
