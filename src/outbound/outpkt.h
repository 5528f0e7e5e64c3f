// Outbound packets: the packets being filled in the work directory (the
// outbound path with ".sq" added), one per destination, origin, flavour and
// kind, and the PACK pass that hands them to the mailer.
#pragma once

#include <cstdint>
#include <memory>

#include "addr/netaddr.h"
#include "packet/pktmsg.h"
#include "platform/status.h"

namespace qv {

class Area;
struct SystemConfig;
class PacketRegistry;

// What a work-directory packet is for: put into a bundle for a link (the
// ".?UT" names) or handed over as a bare packet (".?KT").
enum class PacketKind : uint8_t { Bundled = 0, Bare = 1 };

// The outbound of one run. It owns the packet registry; destroying it
// closes (and completes) every packet still open.
class Outbound {
 public:
  explicit Outbound(const SystemConfig& cfg);
  ~Outbound();
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // Appends one copy of msg for dest, in the packet for its origin, flavour
  // and kind. Not ok (and reported at level 0 with the path) when the copy
  // could not be written: no work directory, a packet that cannot be
  // created, a failed write.
  Status writeToOutbound(const PackedMessage& msg, const Area& area, const NetAddr& dest, PacketKind kind);
  // Hands everything written so far to the operating system. A packet whose
  // bytes could not all be handed over is cut back to its last flush point.
  Status flush();
  // Empties the registry (closing every open packet) and fills it again
  // from the packets lying in the work directory.
  void reloadPacketRegistry();
  // The PACK command.
  void packOutbound();

 private:
  const SystemConfig& iCfg;
  std::unique_ptr<PacketRegistry> iRegistry;
};

}  // namespace qv
