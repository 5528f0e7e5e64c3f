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

// Packets are deleted in groups: what they gave is written out at a flush
// point once about this much of the inbound has been tossed (and at the end
// of every directory, and where a toss stopped). A run killed before it
// tosses them again.
constexpr uint64_t kFlushEvery = 1 << 20;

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
  // How much of the inbound (bytes of packets) is tossed between two flush
  // points.
  void setFlushEvery(uint64_t bytes) { iFlushEvery = bytes; }

 private:
  void setAside(const std::string& path);
  // Hands everything the packets tossed since the last flush point gave to
  // the operating system, then deletes them (or sets them aside), keeping
  // first in a rest packet what could not be written out.
  void flushPoint();
  void finish(const TossedPacket& tossed, const Status& flushed);
  void unpackBundle(const std::string& path, const std::string& work, const std::string& into);
  // The packets at the top of work, moved into into under free names; false
  // when one could not be moved.
  bool takePackets(const std::string& work, const std::string& into, int* moved);

  SystemConfig& iCfg;
  AreaWriter& iWriter;
  PacketTosser iTosser;
  UnpackLimits iLimits;
  uint64_t iFlushEvery = kFlushEvery;
  // The packets tossed since the last flush point, in order.
  std::vector<TossedPacket> iBatch;
  std::set<std::string> iNoPacketSaid;  // bundles said to hold no packet
};

}  // namespace qv
