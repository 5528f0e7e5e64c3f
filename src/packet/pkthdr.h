// The packet header: the 58 bytes (FidoNet type 2+) in front of the packed
// messages of a packet file, and the sizes of its parts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

constexpr size_t kPacketHeaderSize = 58;
constexpr size_t kPackedHeaderSize = 34;  // the fixed part of a packed message
constexpr size_t kPasswordSize = 8;

// Our product code (a code below 256 leaves the high byte 0) and the four
// letters of the product-data field, in every header we create.
constexpr uint16_t kProductCode = 0x00FE;
constexpr char kProductData[4] = {'Q', 'V', 'R', 'L'};

struct PacketHeader {
  uint16_t iOrigNode = 0;    // 0
  uint16_t iDestNode = 0;    // 2
  uint16_t iYear = 0;        // 4, with the century
  uint16_t iMonth = 0;       // 6, 0 = January
  uint16_t iDay = 0;         // 8
  uint16_t iHour = 0;        // 10
  uint16_t iMinute = 0;      // 12
  uint16_t iSecond = 0;      // 14
  uint16_t iBaud = 0;        // 16
  uint16_t iVersion = 0;     // 18, packet type 2
  uint16_t iOrigNet = 0;     // 20
  uint16_t iDestNet = 0;     // 22
  uint8_t iProductLow = 0;   // 24
  uint8_t iRevMajor = 0;     // 25
  char iPassword[kPasswordSize] = {};  // 26, NUL-padded, no NUL when 8 long
  uint16_t iOrigZone = 0;    // 34
  uint16_t iDestZone = 0;    // 36
  uint16_t iAuxNet = 0;      // 38
  uint16_t iCapValid = 0;    // 40, byte-swapped copy of the capability word
  uint8_t iProductHigh = 0;  // 42
  uint8_t iRevMinor = 0;     // 43
  uint16_t iCapWord = 0;     // 44
  uint16_t iOrigZone2 = 0;   // 46
  uint16_t iDestZone2 = 0;   // 48
  uint16_t iOrigPoint = 0;   // 50
  uint16_t iDestPoint = 0;   // 52
  uint8_t iProductData[4] = {};  // 54

  void encode(uint8_t out[kPacketHeaderSize]) const;
  void decode(const uint8_t in[kPacketHeaderSize]);
};

}  // namespace qv
