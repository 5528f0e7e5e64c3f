/*
 * Converts a packet header between its struct and the 58 bytes on disk, each field at a fixed
 * offset and words low byte first, so the layout depends on neither struct padding nor host byte
 * order; encode and decode must change together.
 */
#include "packet/pkthdr.h"

#include <cstring>

#include "support/byteorder.h"

namespace qv {

void PacketHeader::encode(uint8_t out[kPacketHeaderSize]) const {
  std::memset(out, 0, kPacketHeaderSize);
  putLe16(out + 0, iOrigNode);
  putLe16(out + 2, iDestNode);
  putLe16(out + 4, iYear);
  putLe16(out + 6, iMonth);
  putLe16(out + 8, iDay);
  putLe16(out + 10, iHour);
  putLe16(out + 12, iMinute);
  putLe16(out + 14, iSecond);
  putLe16(out + 16, iBaud);
  putLe16(out + 18, iVersion);
  putLe16(out + 20, iOrigNet);
  putLe16(out + 22, iDestNet);
  out[24] = iProductLow;
  out[25] = iRevMajor;
  // All eight bytes go out as they are: a full-length password runs up to offset 33 with no NUL.
  std::memcpy(out + 26, iPassword, kPasswordSize);
  putLe16(out + 34, iOrigZone);
  putLe16(out + 36, iDestZone);
  putLe16(out + 38, iAuxNet);
  // Written as stored, not derived from iCapWord: capability 1 needs 0x0100 here, giving bytes 00
  // 01 against 01 00 at 44.
  putLe16(out + 40, iCapValid);
  out[42] = iProductHigh;
  out[43] = iRevMinor;
  putLe16(out + 44, iCapWord);
  putLe16(out + 46, iOrigZone2);
  putLe16(out + 48, iDestZone2);
  putLe16(out + 50, iOrigPoint);
  putLe16(out + 52, iDestPoint);
  std::memcpy(out + 54, iProductData, 4);
}

// Accepts any 58 bytes without checking type or ranges.
void PacketHeader::decode(const uint8_t in[kPacketHeaderSize]) {
  iOrigNode = getLe16(in + 0);
  iDestNode = getLe16(in + 2);
  iYear = getLe16(in + 4);
  iMonth = getLe16(in + 6);
  iDay = getLe16(in + 8);
  iHour = getLe16(in + 10);
  iMinute = getLe16(in + 12);
  iSecond = getLe16(in + 14);
  iBaud = getLe16(in + 16);
  iVersion = getLe16(in + 18);
  iOrigNet = getLe16(in + 20);
  iDestNet = getLe16(in + 22);
  iProductLow = in[24];
  iRevMajor = in[25];
  // May leave no NUL, so reads of iPassword must stop at kPasswordSize.
  std::memcpy(iPassword, in + 26, kPasswordSize);
  iOrigZone = getLe16(in + 34);
  iDestZone = getLe16(in + 36);
  iAuxNet = getLe16(in + 38);
  iCapValid = getLe16(in + 40);
  iProductHigh = in[42];
  iRevMinor = in[43];
  iCapWord = getLe16(in + 44);
  iOrigZone2 = getLe16(in + 46);
  iDestZone2 = getLe16(in + 48);
  iOrigPoint = getLe16(in + 50);
  iDestPoint = getLe16(in + 52);
  std::memcpy(iProductData, in + 54, 4);
}

}  // namespace qv
