// The inbound: the bundles of the secure inbound unpacked, and every packet
// of a directory tossed, then deleted or, when refused or damaged, set
// aside under another extension.
#pragma once

#include <optional>
#include <string>

#include "area/areawrite.h"
#include "toss/tosspkt.h"

namespace qv {

struct SystemConfig;

// Renames path to the first free of the names with its extension replaced
// by "BAD", "BA1" to "BA9", "B10" to "B99" (X.PKT becomes X.BAD), never
// replacing a file. False when the name has no extension, every name is
// taken or the rename fails; *target gets the new path.
bool renameAside(const std::string& path, std::string* target);

class Inbound {
 public:
  Inbound(SystemConfig& cfg, AreaWriter& writer);

  // Tosses every packet (*.PKT, any case) of dir; nothing when dir was
  // never configured.
  void tossDirectory(const std::optional<std::string>& dir, InboundKind kind);

 private:
  void setAside(const std::string& path);

  SystemConfig& iCfg;
  AreaWriter& iWriter;
  PacketTosser iTosser;
};

}  // namespace qv
