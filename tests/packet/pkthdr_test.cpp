// The packet header: its fields at their offsets, the date and the password.
#include "packet/pkthdr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "packet/pktfile.h"
#include "pktbuild.h"
#include "support/byteorder.h"

namespace qv {
namespace {

using test::packetHeaderBytes;

// Checks the packet header in its encoded form and through PacketFile's own fields. The layout
// test reads little-endian words at fixed offsets of the 58 bytes; the other two call setDate and
// setPassword and look at what they leave in the header.
uint16_t at16(const std::string& s, size_t off) { return getLe16(reinterpret_cast<const uint8_t*>(s.data()) + off); }

TEST(PacketHeader, NewHeaderFieldsAtTheirOffsets) {
  std::string h = packetHeaderBytes(NetAddr(2, 240, 5, 0), NetAddr(2, 240, 100, 7), "pw");
  ASSERT_EQ(h.size(), 58u);
  EXPECT_EQ(at16(h, 0), 5);
  EXPECT_EQ(at16(h, 2), 100);
  EXPECT_EQ(at16(h, 20), 240);
  EXPECT_EQ(at16(h, 22), 240);
  EXPECT_EQ(at16(h, 52), 7);
  EXPECT_EQ(at16(h, 50), 0);
  // Both zones are stored twice, at 34 and 36 and again at 46 and 48.
  EXPECT_EQ(at16(h, 34), 2);
  EXPECT_EQ(at16(h, 46), 2);
  EXPECT_EQ(at16(h, 36), 2);
  EXPECT_EQ(at16(h, 48), 2);
  EXPECT_EQ(at16(h, 18), 2);       // type 2
  EXPECT_EQ(at16(h, 16), 0);       // baud
  EXPECT_EQ(at16(h, 40), 0x0100);  // byte-swapped capability copy
  EXPECT_EQ(at16(h, 44), 0x0001);
  // The product code is split: low byte at 24, high byte at 42.
  EXPECT_EQ(static_cast<uint8_t>(h[24]), kProductCode & 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(h[42]), kProductCode >> 8);
  EXPECT_EQ(h[25], 1);
  EXPECT_EQ(h[43], 0);
  EXPECT_EQ(h.substr(54, 4), "QVRL");
  EXPECT_EQ(h.substr(26, 8), std::string("pw\0\0\0\0\0\0", 8));
  LocalTime now = Env::get().localTime(Env::get().now());
  EXPECT_EQ(at16(h, 4), now.year);
  // The month counts from 0, so March is stored as 2.
  EXPECT_EQ(at16(h, 6), now.month - 1);
}

TEST(PacketHeader, SetDate) {
  PacketFile p;
  p.newHeader();
  std::time_t t = 889106607;
  LocalTime lt = Env::get().localTime(t);
  p.setDate(t);
  const PacketHeader& h = p.header();
  EXPECT_EQ(h.iYear, lt.year);
  EXPECT_EQ(h.iMonth, lt.month - 1);
  EXPECT_EQ(h.iDay, lt.day);
  EXPECT_EQ(h.iHour, lt.hour);
  EXPECT_EQ(h.iMinute, lt.minute);
  EXPECT_EQ(h.iSecond, lt.second);
}

TEST(PacketHeader, Passwords) {
  struct {
    const char* set;
    std::string field, read;
  } cases[] = {
      {"", std::string(8, '\0'), ""},
      {"secret", std::string("secret\0\0", 8), "secret"},
      {"EXACTLY8", "EXACTLY8", "EXACTLY8"},
      {"muchtoolong", "muchtool", "muchtool"},
  };
  for (auto& c : cases) {
    PacketFile p;
    p.newHeader();
    // Fills all eight bytes, so a shorter password must clear the rest: "secret" would otherwise
    // leave "us" behind it.
    p.setPassword("previous");
    p.setPassword(c.set);
    uint8_t raw[kPacketHeaderSize];
    p.header().encode(raw);
    // Read with a fixed length because a password of eight characters has no NUL after it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw) + 26, 8), c.field) << c.set;
    EXPECT_EQ(p.password(), c.read) << c.set;
  }
}

}  // namespace
}  // namespace qv
