// The 238-byte message header that every stored or packed message carries,
// exchanged with the message bases exactly as it lies on disk in a Squish
// frame (little-endian on every host).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// A four-part address as it lies in a header: zone, net, node, point.
struct RawAddr {
  uint16_t iZone = 0, iNet = 0, iNode = 0, iPoint = 0;
  bool operator==(const RawAddr&) const = default;
};

// A packed date word followed by a packed time word (years from 1980).
struct PackedDateTime {
  uint16_t iDate = 0, iTime = 0;
  bool operator==(const PackedDateTime&) const = default;
};

// Attribute bits. The low word is the FidoNet attribute word.
enum : uint32_t {
  kAttrPrivate = 0x0001,
  kAttrCrash = 0x0002,
  kAttrReceived = 0x0004,
  kAttrSent = 0x0008,
  kAttrFileAttached = 0x0010,
  kAttrInTransit = 0x0020,
  kAttrOrphan = 0x0040,
  kAttrKillSent = 0x0080,
  kAttrLocal = 0x0100,
  kAttrHold = 0x0200,
  kAttrReserved = 0x0400,
  kAttrFileRequest = 0x0800,
  kAttrReturnReceiptRequest = 0x1000,
  kAttrIsReturnReceipt = 0x2000,
  kAttrAuditRequest = 0x4000,
  kAttrFileUpdateRequest = 0x8000,
  // The base's own bits; they never leave the system.
  kAttrScanned = 0x00010000,
  kAttrUidValid = 0x00020000,
};

constexpr size_t kMsgHeaderSize = 238;
constexpr size_t kFromSize = 36, kToSize = 36, kSubjectSize = 72, kDateTextSize = 20;
constexpr int kReplySlots = 9;
// The reply-to field and the nine reply slots lie together in a header.
constexpr uint32_t kReplyFieldsAt = 174;
constexpr uint32_t kReplyFieldsSize = 4 * (1 + kReplySlots);

struct MsgHeader {
  uint32_t iAttr = 0;                   // offset 0
  char iFrom[kFromSize] = {};           // 4, NUL-terminated
  char iTo[kToSize] = {};               // 40
  char iSubject[kSubjectSize] = {};     // 76
  RawAddr iOrig;                        // 148
  RawAddr iDest;                        // 156
  PackedDateTime iDateWritten;          // 164
  PackedDateTime iDateArrived;          // 168
  uint16_t iUnused = 0;                 // 172, 0 in headers we build
  uint32_t iReplyTo = 0;                // 174
  uint32_t iReplies[kReplySlots] = {};  // 178; 0 or 0xFFFFFFFF is a free slot
  uint32_t iUmsgId = 0;                 // 214
  char iDateText[kDateTextSize] = {};   // 218, not necessarily NUL-terminated

  // The on-disk record.
  void encode(uint8_t out[kMsgHeaderSize]) const;
  void decode(const uint8_t in[kMsgHeaderSize]);

  // Copies a text into a fixed field, cut to what it holds (NUL kept).
  void setFrom(const char* s);
  void setTo(const char* s);
  void setSubject(const char* s);
  // Copies up to 20 bytes of date text, NUL-padded.
  void setDateText(const char* s);
};

// Copies s into a field of n bytes, cut to n-1 characters and NUL-padded.
void copyField(char* field, size_t n, const char* s);

}  // namespace qv
