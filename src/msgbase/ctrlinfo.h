// Control information: the lines of a message that begin with byte 0x01
// (kludges), kept apart from the body. In memory each line starts with 0x01
// and runs to the next 0x01 or the end; there are no line ends and no
// trailing 0x01. "No control information" is the empty string. An AREA line,
// which travels without 0x01 in a packet, is held as "\x01AREA:TAG".
#pragma once

#include <string>
#include <string_view>

#include "msgbase/msgheader.h"

namespace qv {

// Splits a raw message text (a packed message's text, a *.MSG text) into its
// leading block of control lines and the body after it. Only the leading
// block counts: empty lines between control lines vanish, empty lines after
// the last one stay in the body; with no control line the body is the whole
// text unchanged. The raw text ends at its first NUL, if it has one.
void splitControlInfo(std::string_view raw, std::string* control, std::string* body);

// The packet form of control information: each line as 0x01, its bytes and
// a CR, except an AREA line, which goes without its 0x01. "" gives "".
std::string toPacketControl(std::string_view control);
// The same appended to *out (which may keep its room for the next message).
void appendPacketControl(std::string_view control, std::string* out);

// Finds the first line whose text after its 0x01 begins with name (with its
// colon, "MSGID:"). True and the line without its 0x01 (up to the next 0x01,
// CR or the end) in *line; false when there is none (*line is then emptied).
bool findControlLine(std::string_view control, std::string_view name, std::string* line);

// Removes every line whose text after its 0x01 begins with name, with its
// 0x01; the rest closes up.
void removeControlLine(std::string* control, std::string_view name);

// Completes zones and points of a message's origin and destination from its
// control lines: "INTL <dest z:n/f> <orig z:n/f>" gives both zones when its
// two net/node pairs are those the message already carries (otherwise it
// came through a gateway and the line is ignored); "FMPT n" and "TOPT n" give
// the points in any case. Absent lines leave the parts as they were.
void completeAddresses(std::string_view control, RawAddr* orig, RawAddr* dest);

// The lines, in packet form, that carry what a netmail's stored header
// cannot hold: INTL when a zone is not defaultZone (a zone 0 counts as
// defaultZone), FMPT and TOPT for points; each only when control has no line
// of that kind. completeAddresses reads them back.
std::string addressLines(const RawAddr& orig, const RawAddr& dest, uint16_t defaultZone, std::string_view control);

}  // namespace qv
