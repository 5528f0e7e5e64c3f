// Packet tossing: every message of one inbound packet put where it belongs,
// echomail into its echo area (and on to the area's other links), netmail
// into NETMAIL, what no area takes into the bad area.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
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
  kTossed,         // every message is placed (or stopped, see TossedPacket): delete it
  kWrongPassword,  // refused whole; set it aside
  kGarbled,        // damaged, or a message found no place; set it aside
  kLeft,           // not opened, or not to be touched: leave it as it is
};

// One message as the toss placed it: where it lies in its packet, the area
// that stored it (none when it found no place) and the links that had
// their copy (a range of TossedPacket::iLinks).
struct PlacedMessage {
  uint64_t iStart = 0, iEnd = 0;
  const Area* iArea = nullptr;
  uint32_t iFirstLink = 0, iLinkCount = 0;
};

// What the toss of one packet did, kept until the flush point after it
// decides whether it may go: everything it gave was written out, or what
// was not is kept in a rest packet first.
struct TossedPacket {
  std::string iPath;
  PacketResult iResult = PacketResult::kLeft;
  uint64_t iSize = 0;
  uint32_t iCount = 0;  // messages read
  std::vector<PlacedMessage> iPlaced;
  std::vector<NetAddr> iLinks;
  // Stopped for a reason that may pass: the message it stopped at (its
  // links: those that had their copy before the failure) and why. That
  // message and every one after it are for the next run.
  bool iStopped = false;
  PlacedMessage iStop;
  Status iStopReason;
};

class PacketTosser {
 public:
  PacketTosser(SystemConfig& cfg, AreaWriter& writer);

  PacketResult tossPacket(const std::string& path, InboundKind from);
  // Forgets the echo areas it found: the area lists may have changed since.
  void forgetAreas();
  // What the last tossPacket did.
  const TossedPacket& tossed() const { return iTossed; }

 private:
  enum class Placed { kDone, kNoPlace, kStop };

  Placed tossMessage(PackedMessage& msg);
  Placed toBadArea(PackedMessage& msg);
  Placed store(Area& area, PackedMessage& msg);
  Placed stop(const Status& why);
  Area* echoArea(const std::string& tag);

  SystemConfig& iCfg;
  AreaWriter& iWriter;
  // The packet being tossed.
  std::string iPath;
  InboundKind iFrom = InboundKind::kCurrent;
  PacketFile iPkt;
  const Node* iLink = nullptr;
  bool iToUs = false;  // the packet is addressed to one of our addresses
  bool iVouched = false;
  bool iUnvouchedSaid = false;
  // The message being placed: where it was stored and the links that had
  // their copy; why the toss stopped.
  const Area* iStoredIn = nullptr;
  std::vector<NetAddr> iForwarded;
  Status iStopReason;
  TossedPacket iTossed;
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
