// The inbound: the bundles of the secure inbound unpacked, and every packet
// of a directory tossed, then deleted or, when refused or damaged, set
// aside under another extension.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "area/areawrite.h"
#include "toss/tosspkt.h"
#include "toss/unpack.h"

namespace qv {

struct SystemConfig;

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

 private:
  void setAside(const std::string& path);
  // The write session's flush point, and its verdict carried out on every
  // packet tossed since the last one: deleted (or set aside), kept whole,
  // or first what could not be written out kept in a rest packet.
  void flushPoint();
  void carryOut(const PacketVerdict& verdict);

  SystemConfig& iCfg;
  WriteSession& iSession;
  PacketTosser iTosser;
  Unpacker iUnpacker;
};

}  // namespace qv
