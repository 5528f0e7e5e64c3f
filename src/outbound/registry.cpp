/*
 * Orders the registry's packets and translates between a packet's properties and its file name.
 * The name carries only counter, flavour and kind; the addresses that lead the sort order are not
 * in it.
 */
#include "outbound/registry.h"

#include <cstdio>

#include "platform/env.h"
#include "support/hexdigits.h"
#include "support/qvassert.h"
#include "support/textcase.h"

namespace qv {

OutboundPacket::OutboundPacket(const NetAddr& origin, const NetAddr& destination, char flavour, PacketKind kind)
    : IdObject(kIdOutboundPacket), iOrigin(origin), iDestination(destination), iFlavour(flavour), iKind(kind) {}

namespace {

// <0, 0, >0 in key order.
int compareKeys(const OutboundPacket& a, const OutboundPacket& b) {
  if (!a.iDestination.isEqual(b.iDestination)) return a.iDestination.isGreater(b.iDestination) ? 1 : -1;
  if (!a.iOrigin.isEqual(b.iOrigin)) return a.iOrigin.isGreater(b.iOrigin) ? 1 : -1;
  if (a.iFlavour != b.iFlavour) return a.iFlavour > b.iFlavour ? 1 : -1;
  if (a.iKind != b.iKind) return a.iKind > b.iKind ? 1 : -1;
  return 0;
}

}  // namespace

bool OutboundPacket::isEqual(const IdObject& obj) const {
  QV_ASSERT(iId == obj.get_id(), "outbound");
  return compareKeys(*this, static_cast<const OutboundPacket&>(obj)) == 0;
}

bool OutboundPacket::isGreater(const IdObject& obj) const {
  QV_ASSERT(iId == obj.get_id(), "outbound");
  return compareKeys(*this, static_cast<const OutboundPacket&>(obj)) > 0;
}

std::string workPacketName(const std::string& workDir, unsigned long counter, char flavour, PacketKind kind) {
  char name[32];
  // The mask keeps the counter to eight digits where unsigned long is wider than 32 bits; 0x1a2b
  // with 'C' and Bundled gives "00001a2b.CUT".
  std::snprintf(name, sizeof name, "%08lx.%c%s", counter & 0xFFFFFFFFul, flavour,
                kind == PacketKind::Bare ? "KT" : "UT");
  return joinPath(workDir, name);
}

// Both outputs may be null, and neither is touched when the name fits no pattern.
bool parseWorkPacketName(const std::string& name, char* flavour, PacketKind* kind) {
  PacketKind k;
  if (wildcardMatch("*.?UT", name))
    k = PacketKind::Bundled;
  else if (wildcardMatch("*.?KT", name))
    k = PacketKind::Bare;
  else
    return false;
  // A match guarantees at least four characters, so the index is in range: "00001a2b.cut" has 12,
  // and index 9 holds 'c', returned as 'C'.
  if (flavour) *flavour = upperAscii(name[name.size() - 3]);
  if (kind) *kind = k;
  return true;
}

unsigned long leadingCounter(const std::string& name) { return leadingHex(name, 8); }

}  // namespace qv
