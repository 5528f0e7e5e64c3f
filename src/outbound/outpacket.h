// The packets being filled in the work directory, one per destination,
// origin, flavour and kind, and the registry that holds them.
#pragma once

#include <string>

#include "addr/filenames.h"
#include "addr/netaddr.h"
#include "packet/pktfile.h"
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
  // This run took it out of the record of whole packets (the record gains
  // nothing until the registry is emptied), so it may be reopened at once.
  bool iLeftRecord = false;
  // Closed whole by this run since it was last opened.
  bool iClosedWhole = false;
};

class PacketRegistry : public TypedBinTree<OutboundPacket> {};
using PacketRegistryIterator = TypedBinTreeIterator<OutboundPacket>;

}  // namespace qv
