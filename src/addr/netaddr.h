// The four-part network address zone:net/node.point, used for every address
// and address pattern of the system. 65535 in a part is the wildcard "*".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/bintree.h"
#include "support/idobject.h"
#include "support/list.h"

namespace qv {

class NetAddr : public IdObject {
 public:
  static constexpr uint16_t kWildcard = 65535;

  // 0:0/0.0
  NetAddr() : IdObject(kIdNetAddr) {}
  NetAddr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point)
      : IdObject(kIdNetAddr), iZone(zone), iNet(net), iNode(node), iPoint(point) {}
  // parse() applied to 0:0/0.0; a text outside the grammar leaves whatever
  // parts were read before the point of rejection.
  explicit NetAddr(const char* text);
  NetAddr(const NetAddr&) = default;
  NetAddr& operator=(const NetAddr&) = default;

  // Reads one address into this one, writing only the parts the text names;
  // the others keep their value (this address is the reference). True when
  // the whole text is one address. A rejected text may already have written
  // the parts before the point of rejection. The text ends at its end or at
  // a NUL, whichever comes first.
  bool parse(std::string_view text);
  bool parse(const char* text) { return text != nullptr && parse(std::string_view(text)); }
  bool parse(const std::string& text) { return parse(std::string_view(text)); }

  // The full text form: "2:250/100", "2:250/100.7", "2:*", "*". A wild node
  // with point 0 prints as "2:250/*", which keeps the point of whatever
  // reference it is read against.
  std::string toString() const;
  // The form abbreviated against a reference, which parse() against the same
  // reference reads back to this address: "100", ".4", "260/1", ...
  std::string toRelativeString(const NetAddr& ref) const;

  // Equal when all four parts are; greater when the first differing part,
  // in the order zone, net, node, point, is greater. The wildcard is a
  // number like any other here. Comparing with another kind is fatal.
  bool isEqual(const IdObject& obj) const override;
  bool isGreater(const IdObject& obj) const override;

  // No wildcard part and a zone other than 0.
  bool isValid() const;
  bool hasWildcard() const;

  void set(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
    iZone = zone;
    iNet = net;
    iNode = node;
    iPoint = point;
  }

  // The raw four-part value as stored in headers and records: any struct with
  // uint16_t members iZone, iNet, iNode, iPoint (such as RawAddr).
  template <class Raw>
  static NetAddr fromRaw(const Raw& raw) {
    return NetAddr(raw.iZone, raw.iNet, raw.iNode, raw.iPoint);
  }
  template <class Raw>
  void assignRaw(const Raw& raw) {
    set(raw.iZone, raw.iNet, raw.iNode, raw.iPoint);
  }
  template <class Raw>
  Raw toRaw() const {
    Raw raw{};
    raw.iZone = iZone;
    raw.iNet = iNet;
    raw.iNode = iNode;
    raw.iPoint = iPoint;
    return raw;
  }

  // Value comparison of the four parts, for code outside the containers.
  bool operator==(const NetAddr& o) const {
    return iZone == o.iZone && iNet == o.iNet && iNode == o.iNode && iPoint == o.iPoint;
  }

  uint16_t iZone = 0;
  uint16_t iNet = 0;
  uint16_t iNode = 0;
  uint16_t iPoint = 0;  // 0: not a point

  // The text forms appended to out, without a string of their own: the
  // full form (toString) and the form relative to ref (toRelativeString),
  // as area lines write their links.
  void appendTo(std::string& out) const;
  void appendRelativeTo(std::string& out, const NetAddr& ref) const;
  // The two-part form of a SEEN-BY or PATH item, put at out without a NUL:
  // "net/node", or "node" alone when the net is lastNet, the net of the
  // item before on the same line. The count of characters, at most 11.
  size_t putTwoPart(char* out, uint16_t lastNet) const;
};

// The sorted set of addresses (duplicates dropped) and the list of them.
using NetAddrTree = TypedBinTree<NetAddr>;
using NetAddrTreeIterator = TypedBinTreeIterator<NetAddr>;
using NetAddrList = TypedList<NetAddr>;
using NetAddrListIterator = TypedListIterator<NetAddr>;

}  // namespace qv
