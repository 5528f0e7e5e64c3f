// The messages of the packets in a directory, each with the destination of
// its packet, for tests that look at what went out to the links.
#pragma once

#include <string>
#include <vector>

#include "addr/netaddr.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"
#include "platform/env.h"

namespace qv::test {

struct Copy {
  NetAddr dest;
  std::string control, body, seenBy;
  NetAddr origin;     // of its packet
  MsgHeader header;   // as the packet carries it: names, subject, attribute, net/node
};

// Every message of the packets of dir matching pattern.
inline std::vector<Copy> readPackets(const std::string& dir, const std::string& pattern = "*.?UT") {
  std::vector<Copy> out;
  for (const std::string& name : Env::get().findFiles(dir, pattern)) {
    PacketFile pkt;
    if (!pkt.openForReading(joinPath(dir, name))) continue;
    PackedMessage m;
    while (readPackedMessage(pkt, m).iOutcome == ReadOutcome::kMessage)
      out.push_back({pkt.destination(), m.controlInfo(), m.iBody, m.getSeenByText(), pkt.origin(), m.iHeader});
  }
  return out;
}

}  // namespace qv::test
