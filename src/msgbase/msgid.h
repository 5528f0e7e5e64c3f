// MSGIDs of the messages written on this system: the origin address and a
// serial that no other message from this system carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "addr/netaddr.h"
#include "platform/status.h"

namespace qv {

// The file that keeps the system's last serial: quorvel.msgid in the
// directory of the file that the environment variable QUORVEL names, else in
// the current directory.
std::string msgIdSerialFile();

// A serial that never repeats on this system: the time in seconds, but always
// above the last one handed out, which stateFile keeps under a lock (two
// messages in one second, into one base or two, a clock set back, two
// writers at once). stateFile is created when missing. Each of older (the
// files earlier versions kept per base) is read, never written, so that the
// serial also starts above them. The new value is written before the old one
// is cut back, so the stored serial never goes down.
Status nextMsgIdSerial(const std::string& stateFile, uint32_t* serial, const std::vector<std::string>& older = {});

// The control line, without line end: "\x01MSGID: 2:240/5.1 0badcafe".
std::string msgIdLine(const NetAddr& origin, uint32_t serial);

}  // namespace qv
