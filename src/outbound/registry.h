// The packets being filled in the work directory, one per destination,
// origin, flavour and kind, and the registry that holds them.
#pragma once

#include <string>

#include "addr/netaddr.h"
#include "outbound/outpkt.h"
#include "packet/pkthdr.h"
#include "support/bintree.h"
#include "support/idobject.h"

namespace qv {

// One packet file of the work directory. Ordered by destination, then
// origin, then flavour, then kind; destroying it closes (and completes) its
// packet when it is open.
class OutboundPacket : public IdObject {
 public:
  OutboundPacket(const NetAddr& origin, const NetAddr& destination, char flavour, PacketKind kind);

  bool isEqual(const IdObject& obj) const override;
  bool isGreater(const IdObject& obj) const override;

  std::string iFileName;  // full path in the work directory
  NetAddr iOrigin;
  NetAddr iDestination;
  char iFlavour;  // 'C' crash, 'H' hold, 'O' normal
  PacketKind iKind;
  PacketFile iPacket;
};

class PacketRegistry : public TypedBinTree<OutboundPacket> {};
using PacketRegistryIterator = TypedBinTreeIterator<OutboundPacket>;

// Names in the work directory: eight hex digits of a counter, a dot, the
// flavour letter and "UT" (to be bundled) or "KT" (to go bare).
std::string workPacketName(const std::string& workDir, unsigned long counter, char flavour, PacketKind kind);
// Whether name is one of those ("*.?UT", "*.?KT", any case); the flavour
// (upper-cased letter after the last dot) and the kind.
bool parseWorkPacketName(const std::string& name, char* flavour, PacketKind* kind);
// The hexadecimal number a file name starts with (up to eight digits; 0
// for none).
unsigned long leadingCounter(const std::string& name);

}  // namespace qv
