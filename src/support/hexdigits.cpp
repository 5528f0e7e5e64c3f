/*
 * Reads hex digits from the left, shifting each into the value, until a limit or other character.
 */
#include "support/hexdigits.h"

namespace qv {

uint32_t leadingHex(std::string_view text, size_t maxDigits) {
  uint32_t value = 0;
  for (size_t i = 0; i < text.size() && i < maxDigits && i < 8; ++i) {
    const int d = hexDigitValue(text[i]);
    if (d < 0) break;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return value;
}

}  // namespace qv
