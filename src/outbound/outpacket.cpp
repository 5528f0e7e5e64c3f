/*
 * Gives work-directory packets their sort key, by which a tree can find them. Equality and order
 * both come from one three-way comparison and so cannot contradict each other.
 */
#include "outbound/outpacket.h"

#include "support/qvassert.h"

namespace qv {

OutboundPacket::OutboundPacket(const NetAddr& origin, const NetAddr& destination, char flavour, PacketKind kind)
    : IdObject(kIdOutboundPacket), iOrigin(origin), iDestination(destination), iFlavour(flavour), iKind(kind) {}

namespace {

// <0, 0, >0 in key order.
int compareKeys(const OutboundPacket& a, const OutboundPacket& b) {
  if (!a.iDestination.isEqual(b.iDestination)) return a.iDestination.isGreater(b.iDestination) ? 1 : -1;
  if (!a.iOrigin.isEqual(b.iOrigin)) return a.iOrigin.isGreater(b.iOrigin) ? 1 : -1;
  // Plain character order: between equal addresses, 'C' sorts before 'H' and 'H' before 'O'.
  if (a.iFlavour != b.iFlavour) return a.iFlavour > b.iFlavour ? 1 : -1;
  if (a.iKind != b.iKind) return a.iKind > b.iKind ? 1 : -1;
  return 0;
}

}  // namespace

bool OutboundPacket::isEqual(const IdObject& obj) const {
  // The cast below is valid only for another packet, hence the check of the ids first.
  QV_ASSERT(iId == obj.get_id(), "outbound");
  return compareKeys(*this, static_cast<const OutboundPacket&>(obj)) == 0;
}

bool OutboundPacket::isGreater(const IdObject& obj) const {
  QV_ASSERT(iId == obj.get_id(), "outbound");
  return compareKeys(*this, static_cast<const OutboundPacket&>(obj)) > 0;
}

}  // namespace qv
