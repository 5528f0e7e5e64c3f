// Names in the outbound tree that the mailer reads: zone directories, the
// outbound directory of a node or point, the base name of a system and its
// busy flag. The fixed parts are lower case, as the mailer on this host
// reads them (it never looks into an upper-case ".PNT" directory).
#pragma once

#include <cstdint>
#include <string>

#include "addr/netaddr.h"

namespace qv {

class OutboundNames {
 public:
  // base: the configured outbound (trailing separators are dropped);
  // homeZone: the zone of the main address, whose directory is base itself.
  OutboundNames(const std::string& base, uint16_t homeZone);

  const std::string& base() const { return iBase; }
  uint16_t homeZone() const { return iHomeZone; }
  bool configured() const { return !iBase.empty(); }

  // Every builder creates the directory levels its name passes (the base,
  // the zone directory, the point directory) when they are missing. A
  // failure is not reported here: the file opened in it fails instead.

  // base for the home zone, else base + ".%03x" (more digits when needed).
  std::string zoneDirectory(uint16_t zone) const;
  // The zone directory; for a point the boss's "%04x%04x.pnt" inside it.
  std::string outboundDirectory(const NetAddr& addr) const;
  // zone directory + "%04x%04x"; for a point "%04x%04x.pnt/%08x".
  std::string flowFileBase(const NetAddr& addr) const;
  // flowFileBase + ".bsy".
  std::string busyFlagName(const NetAddr& addr) const;

 private:
  std::string zoneDirectoryName(uint16_t zone) const;
  std::string pointDirectory(const NetAddr& addr) const;

  std::string iBase;
  uint16_t iHomeZone;
};

}  // namespace qv
