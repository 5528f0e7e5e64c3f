// Hexadecimal digits as names and state files carry them: counters at the
// start of file names, the serial of the MSGID state, archiver signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

// The value of one hexadecimal digit of either case; -1 for any other
// character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number the hexadecimal digits at the start of text make, as far as
// they go but at most maxDigits (up to 8) of them: 0 when text starts with
// none. "6955b900.OUT" gives 0x6955b900, "12g" 0x12.
uint32_t leadingHex(std::string_view text, size_t maxDigits = 8);

}  // namespace qv
