// A packed message in memory, as read from a packet and written to one,
// with its echomail control lines: the SEEN-BY set and PATH list taken out
// of the text, and the texts rebuilt from them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "addr/netaddr.h"
#include "msgbase/msgheader.h"
#include "packet/pktfile.h"

namespace qv {

constexpr size_t kAreaTagMax = 79;

struct PackedMessage {
  // A zero header dated now (0) or at t: date text, date written, and date
  // arrived a copy of date written.
  explicit PackedMessage(std::time_t t = 0);

  MsgHeader header;
  uint16_t cost = 0;
  std::string areaTag;      // empty for netmail
  std::string controlInfo;  // lines each led by 0x01, no line ends; "" for none
  std::string body;         // with an Origin line, ends with it (no line end)
  NetAddrTree seenBy;       // ascending, each address once
  NetAddrList pathList;     // in order, repeats allowed

  // The rebuilt SEEN-BY and PATH text and the packet form of the control
  // lines, each with its stale mark. Use getSeenByText and
  // getPacketControlText; whoever changes controlInfo by hand calls
  // markControlChanged.
  std::string seenByText;
  bool seenByTextStale = true;
  bool seenByTextLeadCr = true;  // whether seenByText was built with its leading CR
  std::string packetControlText;
  bool packetControlTextStale = true;

  void markControlChanged() { packetControlTextStale = true; }
  void markSeenByChanged() { seenByTextStale = true; }
};

// Empties seenBy and pathList and fills them from the SEEN-BY and PATH lines
// after the last Origin line, cutting body at the end of that line. Without
// an Origin line, a block of SEEN-BY and PATH lines at the very end of body
// is taken out the same way.
void parseSeenByPath(PackedMessage& msg);
// Adds the two-part form (zone and point 0); true when it was new.
bool addSeenBy(PackedMessage& msg, const NetAddr& a);
// Appends the two-part form; false, with nothing added, for a point.
bool addPath(PackedMessage& msg, const NetAddr& a);

// The SEEN-BY and PATH lines rebuilt from seenBy and pathList: a CR first
// where body does not already end with one, then "SEEN-BY:" lines and
// "\x01PATH: " lines of at most 55 item characters plus the one that passed
// 55, each ending with a CR. Rebuilt when stale; it grows as needed.
const std::string& getSeenByText(PackedMessage& msg);
size_t getSeenByTextLength(PackedMessage& msg);
// controlInfo in packet form, rebuilt when stale.
const std::string& getPacketControlText(PackedMessage& msg);
size_t getPacketControlTextLength(PackedMessage& msg);

// Appends a line (given without its 0x01) to controlInfo; nothing for "".
void addControlLine(PackedMessage& msg, std::string_view line);
// Puts "\x01AREA:" and areaTag in front of controlInfo when areaTag is set.
void addAreaLine(PackedMessage& msg);
// Removes the AREA line from controlInfo.
void removeAreaLine(PackedMessage& msg);

// The value of a MSGID or REPLY line (the text after "MSGID: " or
// "REPLY: "), and the tag of an AREA line (after "AREA:", at most 79
// characters). False when the line is absent; a line shorter than its name
// and the space gives an empty value.
bool getMsgId(std::string_view controlInfo, std::string* value);
bool getReplyId(std::string_view controlInfo, std::string* value);
bool getAreaTag(std::string_view controlInfo, std::string* tag);

// Reads the next packed message of a packet open for reading into msg:
// 1 when a message was read, 0 at the end of the packet (its terminator, or
// the end of the file just where the next message would start), -1 when
// the packet is garbled (a type word other than 0 and 2, or the file ending
// inside a message, whose part is not handed on).
int readPackedMessage(PacketFile& pkt, PackedMessage& msg);

// Appends msg to a packet open for writing, in one write: its header,
// names and subject, the packet form of its control lines, body, the
// SEEN-BY and PATH text and a NUL. False when the write failed; the packet
// then holds none of it.
bool writePackedMessage(PacketFile& pkt, PackedMessage& msg);

}  // namespace qv
