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

namespace qv {

struct SystemConfig;

// Renames path to the first free of the names with its extension replaced
// by "BAD", "BA1" to "BA9", "B10" to "B99" (X.PKT becomes X.BAD), never
// replacing a file. False when the name has no extension, every name is
// taken or the rename fails; *target gets the new path.
bool renameAside(const std::string& path, std::string* target);

// What an extract command may take: its time, and the room its packets
// may fill in the private directory it runs in.
struct UnpackLimits {
  unsigned iTimeoutMs = 120 * 1000;
  uint64_t iMaxBytes = uint64_t(1) << 30;
};

// The private directory, under the one the packets go to, in which
// bundles are extracted.
constexpr const char* kUnpackDir = ".quorvel-unpack";

// The inbound of one run.
class Inbound {
 public:
  Inbound(SystemConfig& cfg, AreaWriter& writer);

  // Extracts the weekday bundles of the secure inbound that an archiver
  // recognises and moves the packets they held into the directory into
  // (the current one, where TOSS looks first).
  void unpackInbound(const std::string& into = ".");
  // Tosses every packet (*.PKT, any case) of dir; nothing when dir was
  // never configured.
  void tossDirectory(const std::optional<std::string>& dir, InboundKind kind);

  void setUnpackLimits(const UnpackLimits& limits) { iLimits = limits; }

 private:
  void setAside(const std::string& path);
  // The write session's flush point, and its verdict carried out on every
  // packet tossed since the last one: deleted (or set aside), kept whole,
  // or first what could not be written out kept in a rest packet.
  void flushPoint();
  void carryOut(const PacketVerdict& verdict);
  void unpackBundle(const std::string& path, const std::string& work, const std::string& into);
  // The packets at the top of work, moved into into under free names; false
  // when one could not be moved.
  bool takePackets(const std::string& work, const std::string& into, int* moved);

  SystemConfig& iCfg;
  WriteSession& iSession;
  PacketTosser iTosser;
  UnpackLimits iLimits;
  std::set<std::string> iNoPacketSaid;  // bundles said to hold no packet
};

}  // namespace qv
