// The 32-bit checksum of MSGID and REPLY texts: the CRC-32 that zlib
// computes (reflected polynomial 0xEDB88320, start 0xFFFFFFFF, result
// complemented). Bytes are taken as unsigned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

// The running value a checksum starts from.
constexpr uint32_t kCrc32Start = 0xFFFFFFFFu;

// Feeds count bytes into a running value and returns the new running value.
// A finished checksum is the running value complemented:
//   ~crc32Update(kCrc32Start, data, n) == crc32Bytes(data, n)
uint32_t crc32Update(uint32_t running, const void* data, size_t count);

// The finished checksum of count bytes; no bytes give 0.
uint32_t crc32Bytes(const void* data, size_t count);

// The checksum of a NUL-terminated text, the NUL not included; "" gives 0.
uint32_t crc32Text(const char* text);
uint32_t crc32Text(std::string_view text);

}  // namespace qv
