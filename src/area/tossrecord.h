// What the toss of one inbound packet gave, as the write session keeps it
// until the flush point after it, and the verdict that flush point gives
// the packet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "addr/netaddr.h"
#include "platform/status.h"

namespace qv {

class Area;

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
  // With the duplicate check: its key (0 without), and whether it was a
  // duplicate of one seen before (stored in the dupe area or the bad area,
  // or dropped).
  uint64_t iDupeKey = 0;
  bool iDuplicate = false;
};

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

  // Whether anything of it was stored, forwarded or is to be kept.
  bool gave() const { return !iPlaced.empty() || iStopped; }
};

// What becomes of a packet at a flush point.
struct PacketVerdict {
  enum class Kind {
    kDone,       // everything it gave is written out: it may go
    kKeepRest,   // first keep in a rest packet what was not written out, then it may go
    kKeepWhole,  // what it gave went back: it stays as it is for the next run
  };
  Kind iKind = Kind::kDone;
  TossedPacket iPacket;
  // kKeepRest: which of the placed messages are to be kept (their store was
  // lost); with iPacket.iStopped also the message it stopped at and after.
  std::vector<bool> iKeep;
  // kKeepRest, kKeepWhole: why.
  Status iWhy;
};

}  // namespace qv
