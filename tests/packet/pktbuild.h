// Builds packet bytes by hand, independently of the writer under test.
#pragma once

#include <cstdint>
#include <string>

#include "packet/pktfile.h"
#include "support/byteorder.h"

namespace qv::test {

// Makes the bytes of a packet header, of single messages and of the closing zero word, which tests
// join in that order; messages are laid out here field by field, while the header comes from
// PacketFile.
inline void put16(std::string& s, uint16_t v) {
  uint8_t b[2];
  putLe16(b, v);
  s.append(reinterpret_cast<const char*>(b), 2);
}

inline std::string packetHeaderBytes(const NetAddr& orig, const NetAddr& dest, const std::string& password = "") {
  PacketFile p;
  p.newHeader();
  p.setOrigin(orig);
  p.setDestination(dest);
  p.setPassword(password);
  uint8_t raw[kPacketHeaderSize];
  p.header().encode(raw);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

struct RawMessage {
  uint16_t type = 2;
  uint16_t origNode = 5, destNode = 1, origNet = 240, destNet = 241;
  uint16_t attr = 0, cost = 0;
  std::string date = "05 Mar 98  14:03:27";  // padded to 20
  std::string to = "Ann User", from = "Joe Sysop", subject = "Hello";
  std::string text = "Body\r";  // without its NUL

  std::string bytes() const {
    std::string s;
    put16(s, type);
    put16(s, origNode);
    put16(s, destNode);
    put16(s, origNet);
    put16(s, destNet);
    put16(s, attr);
    put16(s, cost);
    std::string d = date;
    // Pads or cuts to 20 bytes. With the seven words before it, the fixed part is 14 + 20 = 34
    // bytes.
    d.resize(20, '\0');
    s += d;
    // Each string ends at its NUL and is not cut, so tests can write over-long names.
    s += to + '\0' + from + '\0' + subject + '\0' + text + '\0';
    return s;
  }
};

inline std::string terminator() { return std::string(2, '\0'); }

}  // namespace qv::test
