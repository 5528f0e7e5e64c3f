/*
 * Turns address text into four numbers and back, and orders addresses for the sorted containers.
 * Reading works against the value already in the object: parse overwrites just the parts the text
 * names or implies, so a list of abbreviated addresses can be read by reusing one object. The
 * relative writers mirror this and leave out what a reference already supplies. The value 65535 is
 * written as a star, except by the two-part writer, which prints plain numbers.
 */
#include "addr/netaddr.h"

#include "support/qvassert.h"

namespace qv {

NetAddr::NetAddr(const char* text) : IdObject(kIdNetAddr) { parse(text); }

// One deterministic state machine; each part is written as soon as its number
// or wildcard is complete, so a rejected text may leave earlier parts written.
// The running number wraps at 32 bits; a part keeps it modulo 65536, which
// the wrap does not disturb.
bool NetAddr::parse(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  uint32_t number = 0;
  // 2:250/100.7 passes through states 1 to 7 in turn, while a shorter form leaves early or skips
  // ahead: 100 ends in state 1, and .7 jumps from 0 to 6.
  int state = 0;
  for (;; ++p) {
    // The end of the text is read as a NUL without touching memory past it. Every state returns on
    // NUL, so p is never moved beyond end.
    const unsigned char c = p != end ? *p : '\0';
    const bool digit = c >= '0' && c <= '9';
    const uint32_t d = c - '0';
    switch (state) {
      case 0:  // start
        if (digit) {
          number = d;
          state = 1;
        } else if (c == '*') {
          // Nothing is written yet, because the next character decides whether the star stands for
          // the zone, the net, the node or the whole address.
          state = 8;
        } else if (c == '.') {
          state = 6;
        } else if (c == '/') {
          state = 4;
        } else {
          return false;
        }
        break;
      case 1:  // first number, role not yet known
        if (digit) {
          number = number * 10 + d;
        } else if (c == '\0') {
          // The cast keeps the low 16 bits, so 70000 is stored as 4464.
          iNode = static_cast<uint16_t>(number);
          // A node given without a point means the node itself: read against 2:250/100.7, the text
          // 101 gives 2:250/101 and not 2:250/101.7.
          iPoint = 0;
          return true;
        } else if (c == '.') {
          iNode = static_cast<uint16_t>(number);
          state = 6;
        } else if (c == '/') {
          iNet = static_cast<uint16_t>(number);
          state = 4;
        } else if (c == ':') {
          iZone = static_cast<uint16_t>(number);
          state = 2;
        } else {
          return false;
        }
        break;
      case 2:  // after zone:
        if (digit) {
          number = d;
          state = 3;
        } else if (c == '*') {
          iNet = kWildcard;
          state = 9;
        } else {
          return false;
        }
        break;
      case 3:  // net number
        if (digit) {
          number = number * 10 + d;
        } else if (c == '/') {
          iNet = static_cast<uint16_t>(number);
          state = 4;
        } else {
          return false;
        }
        break;
      case 4:  // after "/"
        if (digit) {
          number = d;
          state = 5;
        } else if (c == '*') {
          iNode = kWildcard;
          state = 10;
        } else {
          return false;
        }
        break;
      case 5:  // node number
        if (digit) {
          number = number * 10 + d;
        } else if (c == '\0') {
          iNode = static_cast<uint16_t>(number);
          iPoint = 0;
          return true;
        } else if (c == '.') {
          iNode = static_cast<uint16_t>(number);
          state = 6;
        } else {
          return false;
        }
        break;
      case 6:  // after "."
        if (digit) {
          number = d;
          state = 7;
        } else if (c == '*') {
          iPoint = kWildcard;
          state = 11;
        } else {
          return false;
        }
        break;
      case 7:  // point number
        if (digit) {
          number = number * 10 + d;
        } else if (c == '\0') {
          iPoint = static_cast<uint16_t>(number);
          return true;
        } else {
          return false;
        }
        break;
      case 8:  // leading "*"
        if (c == '\0') {
          set(kWildcard, kWildcard, kWildcard, kWildcard);
          return true;
        } else if (c == '.') {
          iNode = kWildcard;
          state = 6;
        } else if (c == '/') {
          iNet = kWildcard;
          state = 4;
        } else if (c == ':') {
          iZone = kWildcard;
          state = 2;
        } else {
          return false;
        }
        break;
      case 9:  // after zone:*
        if (c == '\0') {
          iNet = iNode = iPoint = kWildcard;
          return true;
        } else if (c == '/') {
          iNet = kWildcard;
          state = 4;
        } else {
          return false;
        }
        break;
      case 10:  // "/*": the point stays as it was unless named
        if (c == '\0') {
          iNode = kWildcard;
          return true;
        } else if (c == '.') {
          iNode = kWildcard;
          state = 6;
        } else {
          return false;
        }
        break;
      case 11:  // ".*", which may be followed by a space
        if (c == '\0' || c == ' ') {
          iPoint = kWildcard;
          return true;
        }
        return false;
      default:
        QV_ASSERT(state >= 0 && state <= 11, "netaddr");
        return false;
    }
  }
}

std::string NetAddr::toString() const {
  std::string s;
  s.reserve(24);
  appendTo(s);
  return s;
}

std::string NetAddr::toRelativeString(const NetAddr& ref) const {
  std::string s;
  appendRelativeTo(s, ref);
  return s;
}

bool NetAddr::isEqual(const IdObject& obj) const {
  QV_ASSERT(iId == obj.get_id(), "netaddr");
  const NetAddr& o = static_cast<const NetAddr&>(obj);
  return *this == o;
}

bool NetAddr::isGreater(const IdObject& obj) const {
  QV_ASSERT(iId == obj.get_id(), "netaddr");
  const NetAddr& o = static_cast<const NetAddr&>(obj);
  if (iZone != o.iZone) return iZone > o.iZone;
  if (iNet != o.iNet) return iNet > o.iNet;
  if (iNode != o.iNode) return iNode > o.iNode;
  return iPoint > o.iPoint;
}

bool NetAddr::isValid() const { return !hasWildcard() && iZone != 0; }

bool NetAddr::hasWildcard() const {
  return iZone == kWildcard || iNet == kWildcard || iNode == kWildcard || iPoint == kWildcard;
}

namespace {

// Puts v in decimal at p; the count of characters. The digits are counted
// first, so they go straight to their places from the last one back.
size_t putDecimal(char* p, unsigned v) {
  // Starting at 1 gives the value 0 its one digit. For 250 the loop sees 25 and then 2, so n is 3
  // and the digits are placed as 0, 5, 2 from the back.
  size_t n = 1;
  for (unsigned rest = v / 10; rest != 0; rest /= 10) ++n;
  for (size_t i = n; i-- > 0; v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return n;
}

void appendNumber(std::string& s, unsigned v) {
  char buf[8];
  s.append(buf, putDecimal(buf, v));
}

void appendPart(std::string& s, uint16_t v) {
  if (v == NetAddr::kWildcard)
    s += '*';
  else
    appendNumber(s, v);
}

}  // namespace

void NetAddr::appendTo(std::string& s) const {
  if (iZone == kWildcard && iNet == kWildcard && iNode == kWildcard && iPoint == kWildcard) {
    s += '*';
    return;
  }
  appendPart(s, iZone);
  s += ':';
  if (iNet == kWildcard && iNode == kWildcard && iPoint == kWildcard) {
    s += '*';
    return;
  }
  appendPart(s, iNet);
  s += '/';
  appendPart(s, iNode);
  if (iPoint != 0) {
    s += '.';
    appendPart(s, iPoint);
  }
}

void NetAddr::appendRelativeTo(std::string& s, const NetAddr& ref) const {
  // appendNumber below would print a wildcard as 65535, so a wild address takes the full form.
  if (iZone != ref.iZone || hasWildcard()) {
    appendTo(s);
    return;
  }
  if (iNet != ref.iNet) {
    appendNumber(s, iNet);
    s += '/';
    appendNumber(s, iNode);
  } else if (iNode != ref.iNode || iPoint == 0) {
    // A node equal to the reference's is still written when the point is 0, as the text would
    // otherwise be empty, which parse rejects. 2:250/100.7 becomes 250/100.7 against 2:240/1,
    // 100.7 against 2:250/101 and .7 against 2:250/100.
    appendNumber(s, iNode);
  }
  // Same zone, net and node: the point alone, ".4".
  if (iPoint != 0) {
    s += '.';
    appendNumber(s, iPoint);
  }
}

size_t NetAddr::putTwoPart(char* out, uint16_t lastNet) const {
  size_t n = 0;
  // For net 250 and node 100, a lastNet of 250 gives 100 and a count of 3; any other lastNet gives
  // 250/100 and 7. The point is not written.
  if (iNet != lastNet) {
    n += putDecimal(out, iNet);
    out[n++] = '/';
  }
  return n + putDecimal(out + n, iNode);
}

}  // namespace qv
