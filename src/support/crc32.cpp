#include "support/crc32.h"

#include <array>

#include "support/byteorder.h"

namespace qv {

namespace {

// Eight tables: the running value after a byte (table 0), and what a byte
// k places further back adds (table k), so that eight bytes take eight
// look-ups side by side rather than eight in a row.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  return t;
}

constexpr Tables kTables = makeTables();

}  // namespace

uint32_t crc32Update(uint32_t running, const void* data, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (; count >= 8; count -= 8, p += 8) {
    const uint32_t low = getLe32(p) ^ running;
    const uint32_t high = getLe32(p + 4);
    running = kTables[7][low & 0xFFu] ^ kTables[6][(low >> 8) & 0xFFu] ^ kTables[5][(low >> 16) & 0xFFu] ^
              kTables[4][low >> 24] ^ kTables[3][high & 0xFFu] ^ kTables[2][(high >> 8) & 0xFFu] ^
              kTables[1][(high >> 16) & 0xFFu] ^ kTables[0][high >> 24];
  }
  for (; count > 0; --count, ++p) running = (running >> 8) ^ kTables[0][(running ^ *p) & 0xFFu];
  return running;
}

uint32_t crc32Bytes(const void* data, size_t count) {
  return ~crc32Update(kCrc32Start, data, count);
}

// A null pointer is read as the empty text and so gives 0.
uint32_t crc32Text(const char* text) {
  return crc32Text(std::string_view(text ? text : ""));
}

uint32_t crc32Text(std::string_view text) { return crc32Bytes(text.data(), text.size()); }

}  // namespace qv
