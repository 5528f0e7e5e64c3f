/*
 * Pins down how single hex digits and the leading hex number of a text are read: both letter cases
 * count, reading stops at the first other character or at the digit limit, and no digits give 0.
 */
#include "support/hexdigits.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qv {
namespace {

TEST(HexDigits, DigitValues) {
  for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(hexDigitValue(c), c - '0');
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(hexDigitValue(char('a' + i)), 10 + i);
    EXPECT_EQ(hexDigitValue(char('A' + i)), 10 + i);
  }
  // Characters just outside the ranges, such as '/' before '0' and 'G' after 'F', and a high byte
  // must give -1.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(hexDigitValue(c), -1) << int(c);
}

TEST(HexDigits, LeadingNumber) {
  struct Case {
    std::string_view text;
    size_t maxDigits;
    uint32_t value;
  } cases[] = {
      {"6955b900.OUT", 8, 0x6955b900},
      {"ABCDEF12.pkt", 8, 0xabcdef12},
      {"123456789", 8, 0x12345678},  // no more than eight digits
      {"123456789", 20, 0x12345678},
      {"12g4", 8, 0x12},
      {"x1", 8, 0},
      {"", 8, 0},
      {"ffffffff", 8, 0xffffffff},
      {"4B50", 2, 0x4b},  // a pair of an archiver signature
      {"4", 2, 0x4},
      {"z9", 2, 0},
      {std::string_view("1\0" "2", 3), 8, 0x1},  // a NUL ends the digits
  };
  for (const Case& c : cases) EXPECT_EQ(leadingHex(c.text, c.maxDigits), c.value) << c.text;
}

}  // namespace
}  // namespace qv
