/*
 * Computes a CRC-32 one byte at a time from a 256-entry table built at compile time. The byte and
 * text forms end in crc32Update, whose running value crc32Bytes complements once at the end.
 */
#include "support/crc32.h"

#include <array>

namespace qv {

namespace {

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

}  // namespace

uint32_t crc32Update(uint32_t running, const void* data, size_t count) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < count; ++i) running = (running >> 8) ^ kTable[(running ^ p[i]) & 0xFFu];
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
