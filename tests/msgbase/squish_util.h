// Helpers shared by the Squish tests.
#pragma once

#include <cstring>
#include <string>

#include "bases.h"
#include "common/tempdir.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish.h"
#include "platform/env.h"

namespace qv::sqtest {

using test::openFailure;
using test::openSquish;
using test::TempDir;

// A message whose every byte follows from its key.
struct Sample {
  MsgHeader hdr;
  std::string ctrl, body, tail;
};

// The same key and size rebuild the same message, so a test needn't keep what it stored. Key 15
// sets all three attributes; key 7 sets only kAttrLocal.
inline Sample sample(uint32_t key, size_t textSize = 0) {
  Sample s;
  s.hdr.iAttr = (key % 3 == 0 ? uint32_t(kAttrReceived) : 0u) | kAttrLocal | (key % 5 == 0 ? uint32_t(kAttrPrivate) : 0u);
  s.hdr.setFrom(("From " + std::to_string(key)).c_str());
  s.hdr.setTo(("To Person " + std::to_string(key % 7)).c_str());
  s.hdr.setSubject(("Subject " + std::to_string(key)).c_str());
  s.hdr.iOrig = {2, 240, uint16_t(key & 0x7FFF), 0};
  s.hdr.iDest = {2, 241, 1, uint16_t(key % 4)};
  s.hdr.iDateWritten = {0x5865, uint16_t(0x706D + key % 100)};
  s.hdr.iDateArrived = {0x5866, 0x4A00};
  s.hdr.setDateText("05 Mar 24  14:03:26");
  s.ctrl = "\x01MSGID: 2:240/5 " + std::to_string(key) + "\x01PID: Test";
  // Zero derives a length of 20 to 419 from the key: key 11 gives 20 + 407 % 400 = 27.
  size_t n = textSize ? textSize : 20 + (key * 37) % 400;
  // The size is tested only before each letter, and every 60th letter brings a carriage return, so
  // the body can end one byte over n: n = 60 gives 61 bytes.
  for (size_t i = 0; s.body.size() < n; ++i) s.body += char('a' + (key + i) % 26), s.body += (i % 60 == 59 ? "\r" : "");
  s.tail = "SEEN-BY: 240/5\r\x01PATH: 240/5\r";
  return s;
}

// Creates a message in two pieces; its unique id, 0 on failure.
inline uint32_t store(MsgArea& area, const Sample& s) {
  auto h = test::openMessage(area, MsgOpenMode::kCreate, 0);
  if (!h) return 0;
  // Both writes pass this full length, though each carries only its own piece; the control text
  // goes with the first.
  uint32_t total = uint32_t(s.body.size() + s.tail.size());
  if (!h->write(false, &s.hdr, s.body.data(), uint32_t(s.body.size()), total, uint32_t(s.ctrl.size()), s.ctrl.data()))
    return 0;
  uint32_t uid = h->uid();
  if (!h->write(true, &s.hdr, s.tail.data(), uint32_t(s.tail.size()), total, 0, nullptr)) return 0;
  // A failed close voids the uid, even after two good writes.
  return h->close() ? uid : 0;
}

struct Read {
  MsgHeader hdr;
  std::string ctrl, text;
};

inline bool readMessage(MsgArea& area, uint32_t n, Read* r) {
  auto h = test::openMessage(area, MsgOpenMode::kRead, n);
  if (!h) return false;
  uint32_t tl = h->textLength(), cl = h->controlLength();
  // The spare byte lets text longer than textLength() show up as a count other than tl.
  std::string text(tl + 1, 'X'), ctrl(cl + 1, 'X');
  long got = test::readCount(*h, &r->hdr, 0, tl + 1, text.data(), cl + 1, ctrl.data());
  if (got != long(tl)) return false;
  r->text = text.substr(0, tl);
  r->ctrl = ctrl.substr(0, cl);
  return true;
}

// Compares encoded bytes, so struct padding can't cause a false difference.
inline bool sameHeader(const MsgHeader& a, const MsgHeader& b) {
  uint8_t x[kMsgHeaderSize], y[kMsgHeaderSize];
  a.encode(x);
  b.encode(y);
  return std::memcmp(x, y, sizeof x) == 0;
}

// The message reads back exactly as stored (with its unique id filled in).
// Attribute bits in ignore may differ.
inline bool matches(MsgArea& area, uint32_t n, const Sample& s, uint32_t uid, uint32_t ignore = 0) {
  Read r;
  if (!readMessage(area, n, &r)) return false;
  MsgHeader want = s.hdr;
  want.iAttr |= kAttrUidValid;
  want.iUmsgId = uid;
  // Masking both sides after kAttrUidValid is set lets ignore cover that bit too.
  want.iAttr &= ~ignore;
  r.hdr.iAttr &= ~ignore;
  return sameHeader(r.hdr, want) && r.ctrl == s.ctrl && r.text == s.body + s.tail && area.msgnToUid(n) == uid;
}

inline std::string joinProblems(const BaseReport& r) {
  std::string out;
  for (const auto& p : r.problems) out += p + "\n";
  return out;
}

// False when the check itself fails or when it reports problems; why gets the reason, or is
// emptied if there are none.
inline bool clean(const std::string& base, std::string* why = nullptr) {
  BaseReport r;
  Status s = checkSquishBase(base, &r);
  if (!s) {
    if (why) *why = s.message();
    return false;
  }
  if (why) *why = joinProblems(r);
  return r.problems.empty();
}

}  // namespace qv::sqtest
