// The address forms that read the settings record: the own address shown
// towards a destination and the names of the configured outbound.
#pragma once

#include "addr/filenames.h"
#include "addr/match.h"
#include "addr/netaddr.h"
#include "config/sysconfig.h"

namespace qv {

// By the MATCH lines, then the AKAs of the destination's zone, then the
// main address.
inline NetAddr chooseAka(const SystemConfig& cfg, const NetAddr& dest) {
  return chooseAka(dest, cfg.iMatches, cfg.iAkas, cfg.iMainAddress);
}

// The configured outbound, its home zone that of the main address. Not
// configured() when no outbound (or an empty one) was set.
inline OutboundNames outboundNames(const SystemConfig& cfg) {
  return OutboundNames(cfg.iOutbound.value_or(std::string()), cfg.iMainAddress.iZone);
}

}  // namespace qv
