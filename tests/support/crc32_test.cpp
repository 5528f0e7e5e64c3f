#include "support/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32Text("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32Text(""), 0u);
  EXPECT_EQ(crc32Text(std::string_view()), 0u);
  EXPECT_EQ(crc32Bytes(nullptr, 0), 0u);
  EXPECT_EQ(crc32Text("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // A MSGID value as it is checksummed.
  EXPECT_EQ(crc32Text("2:250/100 12345678"), crc32Text(std::string("2:250/100 12345678")));
}

TEST(Crc32, HighBytesAreUnsigned) {
  // Code page 850 letters (0x81 u-umlaut, 0xE1 sharp s) and 0xFF.
  const char text[] = "\x81\xE1\xFF";
  EXPECT_EQ(crc32Text(text), 0x75D18585u);
  const unsigned char single[] = {0x80};
  EXPECT_EQ(crc32Bytes(single, 1), 0x3FBA6CADu);
}

TEST(Crc32, RunningUpdateInPieces) {
  const std::string s = "123456789";
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    uint32_t r = crc32Update(kCrc32Start, s.data(), cut);
    r = crc32Update(r, s.data() + cut, s.size() - cut);
    EXPECT_EQ(~r, 0xCBF43926u) << cut;
  }
}

// Against the checksum taken a bit at a time, for every length up to
// past two blocks of eight and every start within a block, so that each
// mix of whole blocks and bytes left over is met.
TEST(Crc32, EveryLengthAndStartAgreesWithBitwise) {
  auto bitwise = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
  };
  uint8_t bytes[64];
  uint32_t seed = 7;
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = uint8_t(seed >> 16);
  }
  for (size_t start = 0; start < 8; ++start)
    for (size_t n = 0; n + start <= sizeof bytes; ++n)
      EXPECT_EQ(crc32Bytes(bytes + start, n), bitwise(bytes + start, n)) << start << " " << n;
}

}  // namespace
}  // namespace qv
