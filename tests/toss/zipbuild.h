// ZIP archives built byte by byte (stored, not compressed), so that a test
// can give an entry any name (one with "../", a name the system uses) or
// make it a symbolic link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/crc32.h"

namespace qv::test {

struct ZipEntry {
  std::string name;
  std::string data;  // a link's target when link is set
  bool link = false;
};

inline std::string makeZip(const std::vector<ZipEntry>& entries) {
  auto u16 = [](std::string& s, uint32_t v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  std::string out, central;
  for (const ZipEntry& e : entries) {
    const uint32_t crc = crc32Bytes(e.data.data(), e.data.size());
    const uint32_t offset = uint32_t(out.size());
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0);
    u16(out, 0);       // stored
    u16(out, 0);       // time
    u16(out, 0x5a21);  // 2025-01-01
    u32(out, crc);
    u32(out, uint32_t(e.data.size()));
    u32(out, uint32_t(e.data.size()));
    u16(out, uint32_t(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += e.data;
    u32(central, 0x02014b50);
    u16(central, (3u << 8) | 20);  // made on Unix, so the mode below counts
    u16(central, 20);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x5a21);
    u32(central, crc);
    u32(central, uint32_t(e.data.size()));
    u32(central, uint32_t(e.data.size()));
    u16(central, uint32_t(e.name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, (e.link ? 0120777u : 0100644u) << 16);
    u32(central, offset);
    central += e.name;
  }
  const uint32_t centralAt = uint32_t(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, uint32_t(entries.size()));
  u16(out, uint32_t(entries.size()));
  u32(out, uint32_t(central.size()));
  u32(out, centralAt);
  u16(out, 0);
  return out;
}

}  // namespace qv::test
