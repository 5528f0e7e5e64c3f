#include "addr/netaddr.h"

#include <charconv>

#include "support/qvassert.h"

namespace qv {

NetAddr::NetAddr(const char* text) : IdObject(kIdNetAddr) { parse(text); }

// One deterministic state machine; each part is written as soon as its number
// or wildcard is complete, so a rejected text may leave earlier parts written.
// The running number wraps at 32 bits; a part keeps it modulo 65536, which
// the wrap does not disturb.
bool NetAddr::parse(const char* text) {
  if (!text) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  uint32_t number = 0;
  int state = 0;
  for (;; ++p) {
    const unsigned char c = *p;
    const bool digit = c >= '0' && c <= '9';
    const uint32_t d = c - '0';
    switch (state) {
      case 0:  // start
        if (digit) {
          number = d;
          state = 1;
        } else if (c == '*') {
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
          iNode = static_cast<uint16_t>(number);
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

namespace {

void appendNumber(std::string& s, unsigned v) {
  char buf[8];
  s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

std::string NetAddr::toString() const {
  if (iZone == kWildcard && iNet == kWildcard && iNode == kWildcard && iPoint == kWildcard)
    return "*";
  std::string s;
  s.reserve(24);
  if (iZone == kWildcard)
    s += '*';
  else
    appendNumber(s, iZone);
  s += ':';
  if (iNet == kWildcard && iNode == kWildcard && iPoint == kWildcard) {
    s += '*';
    return s;
  }
  if (iNet == kWildcard)
    s += '*';
  else
    appendNumber(s, iNet);
  s += '/';
  if (iNode == kWildcard)
    s += '*';
  else
    appendNumber(s, iNode);
  if (iPoint != 0) {
    s += '.';
    if (iPoint == kWildcard)
      s += '*';
    else
      appendNumber(s, iPoint);
  }
  return s;
}

std::string NetAddr::toRelativeString(const NetAddr& ref) const {
  std::string s;
  appendRelativeAddress(s, *this, ref);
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

void appendRelativeAddress(std::string& out, const NetAddr& addr, const NetAddr& ref) {
  if (addr.iZone != ref.iZone || addr.hasWildcard()) {
    out += addr.toString();
    return;
  }
  if (addr.iNet != ref.iNet) {
    appendNumber(out, addr.iNet);
    out += '/';
    appendNumber(out, addr.iNode);
  } else if (addr.iNode != ref.iNode || addr.iPoint == 0) {
    appendNumber(out, addr.iNode);
  }
  if (addr.iPoint != 0) {
    out += '.';
    appendNumber(out, addr.iPoint);
  }
}

}  // namespace qv
