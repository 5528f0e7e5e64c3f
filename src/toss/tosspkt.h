// Packet tossing: every message of one inbound packet put where it belongs,
// echomail into its echo area (and on to the area's other links), netmail
// into NETMAIL, what no area takes into the bad area.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "area/areawrite.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"

namespace qv {

struct SystemConfig;
class Node;

// Where a packet was found: the program's current directory, the secure
// inbound (a mailer session vouched for the link), the normal inbound.
enum class InboundKind { kCurrent, kSecure, kNormal };

enum class PacketResult {
  kTossed,         // every message is placed (or kept in a rest packet): delete it
  kWrongPassword,  // refused whole; set it aside
  kGarbled,        // damaged, or a message found no place; set it aside
  kLeft,           // not opened, or not to be touched: leave it as it is
};

class PacketTosser {
 public:
  PacketTosser(SystemConfig& cfg, AreaWriter& writer);

  PacketResult tossPacket(const std::string& path, InboundKind from);
  // The packet that holds what a stopped toss kept for the next run
  // (written through, beside the tossed one), or "".
  const std::string& restPacket() const { return iRestPath; }

 private:
  enum class Placed { kDone, kNoPlace, kStop };

  Placed tossMessage(PackedMessage& msg);
  Placed toBadArea(PackedMessage& msg);
  Placed store(Area& area, PackedMessage& msg);
  Placed stop(const Status& why);
  bool writeRest(uint32_t number, uint64_t start, uint64_t end);

  SystemConfig& iCfg;
  AreaWriter& iWriter;
  // The packet being tossed.
  std::string iPath;
  InboundKind iFrom = InboundKind::kCurrent;
  PacketFile iPkt;
  const Node* iLink = nullptr;
  bool iVouched = false;
  bool iUnvouchedSaid = false;
  // Why the toss stopped, and the links that had their copy of the message
  // it stopped at.
  Status iStopReason;
  std::vector<NetAddr> iForwarded;
  std::string iRestPath;
};

}  // namespace qv
