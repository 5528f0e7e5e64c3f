// Packet tossing: every message of one inbound packet put where it belongs,
// echomail into its echo area (and on to the area's other links), netmail
// into NETMAIL, what no area takes into the bad area.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "area/areawrite.h"
#include "area/tossrecord.h"
#include "areamgr/areamgr.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"

namespace qv {

struct SystemConfig;
class Node;

// Where a packet was found: the program's current directory, the secure
// inbound (a mailer session vouched for the link), the normal inbound.
enum class InboundKind { kCurrent, kSecure, kNormal };

class PacketTosser {
 public:
  PacketTosser(SystemConfig& cfg, AreaWriter& writer);

  // What the toss of the packet at path gave, for the write session to
  // keep until its next flush point.
  TossedPacket tossPacket(const std::string& path, InboundKind from);
  // Forgets the echo areas it found: the area lists may have changed since.
  void forgetAreas();

 private:
  // Where one message went: stored (in the area it names), for a later
  // run (the toss stops), or nowhere.
  Placement tossMessage(PackedMessage& msg);
  // The area the message is for, with the message's lines and what was
  // decided for it in the log; none sends it to the bad area.
  const Area* destination(const PackedMessage& msg);
  Area* echoArea(const std::string& tag, std::string_view name);

  SystemConfig& iCfg;
  AreaWriter& iWriter;
  AreaManager iAreaManager;
  // The packet being tossed.
  std::string iPath;
  InboundKind iFrom = InboundKind::kCurrent;
  PacketFile iPkt;
  const Node* iLink = nullptr;
  bool iToUs = false;  // the packet is addressed to one of our addresses
  bool iVouched = false;
  bool iUnvouchedSaid = false;
  std::unordered_map<std::string, Area*> iEchoAreas;
};

// Writes what of a tossed packet is for the next run into a new packet
// under a free name beside it, with the same header: the placed messages
// whose store was lost (keep says which), each with the links that had
// their copy added to its SEEN-BY so that they do not get it twice, and,
// when the toss stopped, the message it stopped at and everything after it.
// The new packet is written through and complete before its name appears;
// *restPath gets the name. False, with nothing left behind, when it could
// not be written.
bool keepRest(const TossedPacket& tossed, const std::vector<bool>& keep, std::string* restPath);

}  // namespace qv
