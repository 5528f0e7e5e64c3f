// MSGIDs of the messages written on this system: the origin address and a
// serial that no other message from the same writer carries.
#pragma once

#include <cstdint>
#include <string>

#include "addr/netaddr.h"
#include "platform/status.h"

namespace qv {

// A serial that never repeats for one state file: the time in seconds, but
// always above the last one handed out, which the file keeps under a lock
// (two messages in one second, a clock set back, two writers at once).
Status nextMsgIdSerial(const std::string& stateFile, uint32_t* serial);

// The control line, without line end: "\x01MSGID: 2:240/5.1 0badcafe".
std::string msgIdLine(const NetAddr& origin, uint32_t serial);

}  // namespace qv
