// One file of a *.MSG area: the 190-byte header it begins with, as the
// editors of the FidoNet world store it, and the high-water record that an
// echo area keeps in 1.msg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "msgbase/msgheader.h"
#include "platform/status.h"

namespace qv::msgdir {

constexpr size_t kHdr = 190;                  // the stored header
constexpr uint32_t kMaxFileNumber = 65535;    // reply links hold 16 bits
constexpr int64_t kMaxFileSize = 64ll << 20;  // larger files are refused

// Offsets of the stored header.
enum : size_t {
  kOffFrom = 0,
  kOffTo = 36,
  kOffSubject = 72,
  kOffDateText = 144,
  kOffTimesRead = 164,
  kOffDestNode = 166,
  kOffOrigNode = 168,
  kOffCost = 170,
  kOffOrigNet = 172,
  kOffDestNet = 174,
  kOffWritten = 176,
  kOffArrived = 180,
  kOffReplyTo = 184,
  kOffAttr = 186,
  kOffNextReply = 188,
};

// A text field bounded by its size (a sloppy writer may leave out the NUL).
std::string fieldText(const uint8_t* p, size_t n);

// The stored header from the in-memory one; times read and cost come from
// the file's own header (old) when there is one.
void encodeHeader(const MsgHeader& h, const uint8_t* old, uint8_t out[kHdr]);
// The in-memory header of a stored one, addresses in the default zone.
void decodeHeader(const uint8_t* raw, MsgHeader* h);

// A packed date a writer of the field would have stored.
bool plausibleDate(PackedDateTime d);
// The date text as a date, when it is one with every part in range.
bool dateFromText(const std::string& text, PackedDateTime* out);

// The name the high-water record carries as sender and addressee (the one
// the other libraries of the field look for).
extern const char kHighWaterName[];

// Whether a stored header is the high-water record, and the record that
// holds markFile.
bool isHighWaterRecord(const uint8_t* raw);
std::string highWaterRecord(uint32_t markFile);

// A whole message file, or why it cannot be read (one beyond kMaxFileSize
// is refused).
Status readMessageFile(const std::string& path, std::string* out);
// The header alone; false when the file is shorter or cannot be read.
bool readHeaderBytes(const std::string& path, uint8_t out[kHdr]);

}  // namespace qv::msgdir
