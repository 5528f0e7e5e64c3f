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

  // Reads the first word of text, after any spaces and up to the next
  // space or the end, as parse() reads a whole text: for the lists whose
  // words stand apart by spaces and are each completed from the one before
  // (SEEN-BY and PATH lines, the links of an area line). *length gets the
  // count of characters taken, the spaces before the word included. True
  // when the word is one address; false also when no word is left.
  bool parseWord(std::string_view text, size_t* length);
};

// The words of SEEN-BY and PATH lines, thousands in every packet, are
// nearly all "node" or "net/node": those are read here, in line and in one
// pass, with the arithmetic of parse(). Any other word goes through parse().
inline bool NetAddr::parseWord(std::string_view text, size_t* length) {
  const char* const end = text.data() + text.size();
  const char* const lead = text.data();
  const char* start = lead;
  while (start != end && *start == ' ') ++start;
  const char* q = start;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (q != end && digit(*q)) {
    uint32_t first = 0;
    do first = first * 10 + static_cast<uint32_t>(*q - '0');
    while (++q != end && digit(*q));
    if (q == end || *q == ' ') {
      *length = static_cast<size_t>(q - lead);
      iNode = static_cast<uint16_t>(first);
      iPoint = 0;
      return true;
    }
    if (*q == '/' && q + 1 != end && digit(q[1])) {
      uint32_t second = 0;
      ++q;
      do second = second * 10 + static_cast<uint32_t>(*q - '0');
      while (++q != end && digit(*q));
      if (q == end || *q == ' ') {
        *length = static_cast<size_t>(q - lead);
        iNet = static_cast<uint16_t>(first);
        iNode = static_cast<uint16_t>(second);
        iPoint = 0;
        return true;
      }
    }
  }
  while (q != end && *q != ' ') ++q;
  *length = static_cast<size_t>(q - lead);
  return q != start && parse(std::string_view(start, static_cast<size_t>(q - start)));
}

// The sorted set of addresses (duplicates dropped) and the list of them.
using NetAddrTree = TypedBinTree<NetAddr>;
using NetAddrTreeIterator = TypedBinTreeIterator<NetAddr>;
using NetAddrList = TypedList<NetAddr>;
using NetAddrListIterator = TypedListIterator<NetAddr>;

}  // namespace qv
