/*
 * Fills the text fields of MsgHeader within their fixed sizes and converts the whole header to and
 * from a record of kMsgHeaderSize bytes. Each value has a fixed offset and numbers are
 * little-endian, so the record does not depend on how the compiler lays out the struct. encode and
 * decode must agree on every offset; a change to one needs the same change in the other.
 */
#include "msgbase/msgheader.h"

#include <cstring>

#include "support/byteorder.h"

namespace qv {
namespace {

void putAddr(uint8_t* p, const RawAddr& a) {
  putLe16(p, a.iZone);
  putLe16(p + 2, a.iNet);
  putLe16(p + 4, a.iNode);
  putLe16(p + 6, a.iPoint);
}
RawAddr getAddr(const uint8_t* p) { return RawAddr{getLe16(p), getLe16(p + 2), getLe16(p + 4), getLe16(p + 6)}; }

void putStamp(uint8_t* p, const PackedDateTime& d) {
  putLe16(p, d.iDate);
  putLe16(p + 2, d.iTime);
}
PackedDateTime getStamp(const uint8_t* p) { return PackedDateTime{getLe16(p), getLe16(p + 2)}; }

}  // namespace

void copyField(char* field, size_t n, const char* s) {
  // Clearing the whole field first ends the text and removes what a longer earlier value left,
  // which encode would otherwise write out. A null s just empties the field.
  std::memset(field, 0, n);
  if (s == nullptr || n == 0) return;
  size_t len = strnlen(s, n - 1);
  std::memcpy(field, s, len);
}

void MsgHeader::setFrom(const char* s) { copyField(iFrom, sizeof iFrom, s); }
void MsgHeader::setTo(const char* s) { copyField(iTo, sizeof iTo, s); }
void MsgHeader::setSubject(const char* s) { copyField(iSubject, sizeof iSubject, s); }
void MsgHeader::setDateText(const char* s) {
  std::memset(iDateText, 0, sizeof iDateText);
  // Unlike copyField, this may use the last byte too, so a full date text has no NUL and readers
  // must bound it by kDateTextSize.
  if (s != nullptr) std::memcpy(iDateText, s, strnlen(s, sizeof iDateText));
}

void MsgHeader::encode(uint8_t out[kMsgHeaderSize]) const {
  std::memset(out, 0, kMsgHeaderSize);
  putLe32(out + 0, iAttr);
  std::memcpy(out + 4, iFrom, kFromSize);
  std::memcpy(out + 40, iTo, kToSize);
  std::memcpy(out + 76, iSubject, kSubjectSize);
  putAddr(out + 148, iOrig);
  putAddr(out + 156, iDest);
  putStamp(out + 164, iDateWritten);
  putStamp(out + 168, iDateArrived);
  putLe16(out + 172, iUnused);
  putLe32(out + 174, iReplyTo);
  // Offsets 178 to 213 have room for nine links of four bytes; the ninth starts at 210 and iUmsgId
  // follows at 214.
  for (int i = 0; i < kReplySlots; ++i) putLe32(out + 178 + 4 * i, iReplies[i]);
  putLe32(out + 214, iUmsgId);
  std::memcpy(out + 218, iDateText, kDateTextSize);
}

void MsgHeader::decode(const uint8_t in[kMsgHeaderSize]) {
  iAttr = getLe32(in + 0);
  std::memcpy(iFrom, in + 4, kFromSize);
  std::memcpy(iTo, in + 40, kToSize);
  std::memcpy(iSubject, in + 76, kSubjectSize);
  // A field from outside may lack its NUL; the last byte always ends it.
  iFrom[kFromSize - 1] = iTo[kToSize - 1] = iSubject[kSubjectSize - 1] = 0;
  iOrig = getAddr(in + 148);
  iDest = getAddr(in + 156);
  iDateWritten = getStamp(in + 164);
  iDateArrived = getStamp(in + 168);
  iUnused = getLe16(in + 172);
  iReplyTo = getLe32(in + 174);
  for (int i = 0; i < kReplySlots; ++i) iReplies[i] = getLe32(in + 178 + 4 * i);
  iUmsgId = getLe32(in + 214);
  std::memcpy(iDateText, in + 218, kDateTextSize);
}

}  // namespace qv
