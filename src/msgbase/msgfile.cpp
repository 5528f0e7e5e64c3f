/*
 * Translates between the 190-byte stored header of a *.MSG file and MsgHeader, and reads such
 * files from disk. Encoding starts from a zeroed buffer and puts each field at its fixed offset,
 * numbers little-endian; decoding reads the same offsets back and turns to the date text when the
 * packed written date is implausible. The high-water record goes through the same encoder as a
 * message, with its mark in the reply-to field. No state is kept between calls.
 */
#include "msgbase/msgfile.h"

#include <cerrno>
#include <cstring>

#include "msgbase/msgapi.h"
#include "msgbase/msgdate.h"
#include "platform/env.h"
#include "support/byteorder.h"

namespace qv::msgdir {

const char kHighWaterName[] = "-=|smapi internal|=-";

namespace {

const char kHighWaterSubject[] = "High wadda' mark";

// Copies at most n-1 characters and writes no NUL itself, so the field must be zeroed beforehand.
// sMax bounds the source, since iDateText may fill its 20 bytes without a NUL; 19 of them are then
// stored.
void putField(uint8_t* p, size_t n, const char* s, size_t sMax) {
  size_t len = 0;
  while (len < sMax && len + 1 < n && s[len] != 0) ++len;
  std::memcpy(p, s, len);
}

}  // namespace

std::string fieldText(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

void encodeHeader(const MsgHeader& h, const uint8_t* old, uint8_t out[kHdr]) {
  std::memset(out, 0, kHdr);
  putField(out + kOffFrom, 36, h.iFrom, kFromSize);
  putField(out + kOffTo, 36, h.iTo, kToSize);
  putField(out + kOffSubject, 72, h.iSubject, kSubjectSize);
  putField(out + kOffDateText, 20, h.iDateText, kDateTextSize);
  // MsgHeader has no room for times read and cost, so a rewrite without old resets both to 0. old
  // must not overlap out, which is already cleared here.
  if (old) {
    std::memcpy(out + kOffTimesRead, old + kOffTimesRead, 2);
    std::memcpy(out + kOffCost, old + kOffCost, 2);
  }
  putLe16(out + kOffDestNode, h.iDest.iNode);
  putLe16(out + kOffOrigNode, h.iOrig.iNode);
  putLe16(out + kOffOrigNet, h.iOrig.iNet);
  putLe16(out + kOffDestNet, h.iDest.iNet);
  putLe16(out + kOffWritten, h.iDateWritten.iDate);
  putLe16(out + kOffWritten + 2, h.iDateWritten.iTime);
  putLe16(out + kOffArrived, h.iDateArrived.iDate);
  putLe16(out + kOffArrived + 2, h.iDateArrived.iTime);
  // A number too large for the field becomes 0, no link; cut to 16 bits, 65537 would point to file
  // 1.
  putLe16(out + kOffReplyTo, static_cast<uint16_t>(h.iReplyTo <= kMaxFileNumber ? h.iReplyTo : 0));
  // kAttrScanned and kAttrUidValid lie above the low word and are dropped here.
  putLe16(out + kOffAttr, static_cast<uint16_t>(h.iAttr & 0xFFFF));
  // One reply link fits: the first slot in use.
  uint32_t reply = 0;
  for (uint32_t r : h.iReplies)
    if (r != 0 && r != 0xFFFFFFFFu) {
      reply = r;
      break;
    }
  // When the slot chosen holds more than 65535, 0 is stored; later slots are not tried.
  putLe16(out + kOffNextReply, static_cast<uint16_t>(reply <= kMaxFileNumber ? reply : 0));
}

void decodeHeader(const uint8_t* raw, MsgHeader* h) {
  *h = MsgHeader();
  h->setFrom(fieldText(raw + kOffFrom, 36).c_str());
  h->setTo(fieldText(raw + kOffTo, 36).c_str());
  h->setSubject(fieldText(raw + kOffSubject, 72).c_str());
  std::string dateText = fieldText(raw + kOffDateText, 20);
  h->setDateText(dateText.c_str());
  uint16_t zone = defaultZone();
  h->iOrig = RawAddr{zone, getLe16(raw + kOffOrigNet), getLe16(raw + kOffOrigNode), 0};
  h->iDest = RawAddr{zone, getLe16(raw + kOffDestNet), getLe16(raw + kOffDestNode), 0};
  PackedDateTime written{getLe16(raw + kOffWritten), getLe16(raw + kOffWritten + 2)};
  PackedDateTime arrived{getLe16(raw + kOffArrived), getLe16(raw + kOffArrived + 2)};
  // The date text is the more reliable source when the bytes hold
  // something else (zones and points in the FTS-0001 variant).
  if (plausibleDate(written)) h->iDateWritten = written;
  else dateFromText(dateText, &h->iDateWritten);
  // The arrival date has no text to fall back on, so an implausible one stays zero.
  if (plausibleDate(arrived)) h->iDateArrived = arrived;
  h->iReplyTo = getLe16(raw + kOffReplyTo);
  h->iReplies[0] = getLe16(raw + kOffNextReply);
  h->iAttr = getLe16(raw + kOffAttr);
}

// The FTS-0001 variant of the header keeps zones and points where the dates
// lie; what it leaves there rarely reads as a date from 1980 to 2030.
bool plausibleDate(PackedDateTime d) {
  if (d == PackedDateTime{}) return false;
  DateFields f = unpackDate(d);
  // Years count from 1980, so 50 (2030) is the last one accepted.
  return isInRange(f) && f.years <= 2030 - 1980;
}

bool dateFromText(const std::string& text, PackedDateTime* out) {
  DateFields f;
  // On failure *out is left alone, so decodeHeader keeps its zero date.
  if (!readDateText(text, &f) || !isInRange(f)) return false;
  *out = packDate(f);
  return true;
}

bool isHighWaterRecord(const uint8_t* raw) {
  return fieldText(raw + kOffFrom, 36) == kHighWaterName ||
         fieldText(raw + kOffSubject, 72) == kHighWaterSubject;
}

std::string highWaterRecord(uint32_t markFile) {
  MsgHeader h;
  h.setFrom(kHighWaterName);
  h.setTo(kHighWaterName);
  h.setSubject(kHighWaterSubject);
  stampNewMessage(&h, 0);
  h.iAttr = kAttrPrivate | kAttrReceived | kAttrSent | kAttrLocal;
  // encodeHeader stores this in 16 bits, so a mark above 65535 would be written as 0. scanDir
  // reads it back from kOffReplyTo.
  h.iReplyTo = markFile;
  uint8_t raw[kHdr];
  encodeHeader(h, nullptr, raw);
  std::string content(reinterpret_cast<const char*>(raw), kHdr);
  content += "NOECHO\r\rNot a message: this file keeps the high-water mark of the echo area.\r";
  content.push_back('\0');
  return content;
}

Status readMessageFile(const std::string& path, std::string* out) {
  int err = 0;
  auto f = Env::get().open(path, OpenMode::kRead, &err);
  if (!f)
    return Status::error(err == ENOENT ? Status::Code::kNotFound : Status::Code::kIoError, path + ": cannot open",
                         err);
  // Cleared so that an older error is not reported as the reason; EIO stands in when the call sets
  // none.
  errno = 0;
  int64_t size = f->size();
  if (size < 0) return Status::error(Status::Code::kIoError, path + ": cannot read", errno != 0 ? errno : EIO);
  if (size > kMaxFileSize)
    return Status::error(Status::Code::kCorrupt, path + ": larger than " + std::to_string(kMaxFileSize >> 20) +
                                                    " MB, not a message");
  out->resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out->size()) {
    errno = 0;
    long n = f->read(&(*out)[got], out->size() - got);
    if (n < 0) return Status::error(Status::Code::kIoError, path + ": cannot read", errno != 0 ? errno : EIO);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // If the file shrank after its size was taken, the read ends early and the unread tail is cut
  // off; bytes added since then are not read.
  out->resize(got);
  return Status::ok();
}

// At most the header (to tell a high-water record apart).
bool readHeaderBytes(const std::string& path, uint8_t out[kHdr]) {
  auto f = Env::get().open(path, OpenMode::kRead);
  if (!f) return false;
  size_t got = 0;
  while (got < kHdr) {
    long n = f->read(out + got, kHdr - got);
    // End of file and a read error both stop here, and out may then be partly filled.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == kHdr;
}

}  // namespace qv::msgdir
