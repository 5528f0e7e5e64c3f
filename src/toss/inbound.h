// The inbound: the bundles of the secure inbound unpacked, and every packet
// of a directory tossed, then deleted or, when refused or damaged, set
// aside under another extension.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "area/areawrite.h"
#include "toss/tosspkt.h"
#include "toss/unpack.h"

namespace qv {

struct SystemConfig;

// What one TOSS did, for its summary line.
struct TossTally {
  uint32_t iPackets = 0;  // tossed and deleted
  uint32_t iEchomail = 0, iNetmail = 0, iDupes = 0, iBad = 0;  // messages stored, by the kind of their area
  uint32_t iForwarded = 0;  // copies for links
  uint32_t iSetAside = 0;   // packets and bundles renamed aside
};

// The inbound of one run.
class Inbound {
 public:
  Inbound(SystemConfig& cfg, AreaWriter& writer);

  // The bundles of the secure inbound unpacked into into (the current
  // directory, where TOSS looks first).
  void unpackInbound(const std::string& into = ".") { iUnpacker.unpackInbound(into); }
  // Tosses every packet (*.PKT, any case) of dir; nothing when dir was
  // never configured.
  void tossDirectory(const std::optional<std::string>& dir, InboundKind kind);

  void setUnpackLimits(const UnpackLimits& limits) { iUnpacker.setLimits(limits); }
  // What was done since the last call.
  TossTally takeTally();

 private:
  void setAside(const std::string& path);
  // What a packet the flush point let go gave, in the tally.
  void count(const PacketVerdict& verdict);
  // The write session's flush point, and its verdict carried out on every
  // packet tossed since the last one: deleted (or set aside), kept whole,
  // or first what could not be written out kept in a rest packet.
  void flushPoint();
  void carryOut(const PacketVerdict& verdict);

  SystemConfig& iCfg;
  WriteSession& iSession;
  PacketTosser iTosser;
  Unpacker iUnpacker;
  TossTally iTally;
  std::set<std::string> iNotRegularSaid;  // names said to be no regular file
};

}  // namespace qv
