// Squish bases: the fixture bases written by another library, round trips,
// the numbering conventions, free-frame reuse, several handles, damaged
// bases and packing.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <vector>

#include "msgbase/squishfmt.h"
#include "support/byteorder.h"
#include "msgbase/squishjournal.h"
#include "common/killpoints.h"
#include "squish_util.h"

namespace qv {
namespace {

using namespace sqtest;

// What a toss lets a base hold before it writes out on its own.
constexpr size_t kHoldLimit = 1 << 20;

// Adds no extension: a caller passes a whole file name or appends .sqd or .sqi itself.
std::string fixture(const std::string& name) { return std::string(QV_FIXTURE_DIR) + "/squish/" + name; }

// A writable copy of a fixture base.
std::string copyFixture(const TempDir& dir, const std::string& name) {
  std::string data;
  // A base is a pair of files under one name. The path returned below carries no extension,
  // because the functions that open, check and pack a base take it that way.
  for (const char* ext : {".sqd", ".sqi"}) {
    EXPECT_TRUE(readWholeFile(fixture(name) + ext, &data));
    EXPECT_TRUE(writeFileAtomically(dir / name + ext, data));
  }
  return dir / name;
}

// The result of the read is dropped, so a file that cannot be read shows up only in whatever the
// caller compares afterwards.
std::string fileBytes(const std::string& path) {
  std::string s;
  readWholeFile(path, &s);
  return s;
}

// Overwrites four bytes in place, least significant byte first, behind the back of any area that
// is open. The assertions leave only this helper when they fail; the calling test runs on.
void patch32(const std::string& file, uint64_t offset, uint32_t value) {
  auto f = Env::get().open(file, OpenMode::kReadWrite);
  ASSERT_TRUE(f);
  uint8_t b[4];
  putLe32(b, value);
  ASSERT_TRUE(f->writeAt(offset, b, 4));
}

// Reads the whole file afresh on each call, so it shows what is on disk now and not what an area
// holds in memory. An offset without four bytes behind it gives 0, which looks the same as a
// stored zero.
uint32_t read32(const std::string& file, uint64_t offset) {
  std::string s = fileBytes(file);
  return offset + 4 <= s.size() ? getLe32(reinterpret_cast<const uint8_t*>(s.data()) + offset) : 0;
}

// What one fixture message must contain. The tests fill it by position, so the order of the
// members is part of its use. reply1 is the first reply slot; expectFixture wants the remaining
// slots to be zero.
struct FixtureMsg {
  uint32_t attr;
  const char *from, *to, *subject;
  RawAddr orig, dest;
  PackedDateTime written, arrived;
  uint32_t replyTo, reply1, uid;
  const char* dateText;
  std::string ctrl, text;
};

// Reads message n through the area and compares it field by field, then checks that number and
// unique id lead to each other in both directions.
void expectFixture(MsgArea& area, uint32_t n, const FixtureMsg& m) {
  SCOPED_TRACE("message " + std::to_string(n));
  Read r;
  ASSERT_TRUE(readMessage(area, n, &r));
  EXPECT_EQ(r.hdr.iAttr, m.attr);
  EXPECT_STREQ(r.hdr.iFrom, m.from);
  EXPECT_STREQ(r.hdr.iTo, m.to);
  EXPECT_STREQ(r.hdr.iSubject, m.subject);
  EXPECT_EQ(r.hdr.iOrig, m.orig);
  EXPECT_EQ(r.hdr.iDest, m.dest);
  EXPECT_EQ(r.hdr.iDateWritten, m.written);
  EXPECT_EQ(r.hdr.iDateArrived, m.arrived);
  EXPECT_EQ(r.hdr.iUnused, 0);
  EXPECT_EQ(r.hdr.iReplyTo, m.replyTo);
  EXPECT_EQ(r.hdr.iReplies[0], m.reply1);
  for (int i = 1; i < kReplySlots; ++i) EXPECT_EQ(r.hdr.iReplies[i], 0u);
  EXPECT_EQ(r.hdr.iUmsgId, m.uid);
  // The date text can fill its field to the last byte with no NUL behind it, so the length is
  // bounded by the field size before a string is made of it.
  EXPECT_EQ(std::string(r.hdr.iDateText, strnlen(r.hdr.iDateText, kDateTextSize)), m.dateText);
  EXPECT_EQ(r.ctrl, m.ctrl);
  EXPECT_EQ(r.text, m.text);
  EXPECT_EQ(area.msgnToUid(n), m.uid);
  EXPECT_EQ(area.uidToMsgn(m.uid), n);
}

TEST(SquishFixture, EchoBaseReadsAsWritten) {
  TempDir dir;
  std::string base = copyFixture(dir, "echo");
  auto area = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->numMessages(), 3u);
  EXPECT_EQ(area->highWater(), 3u);
  // The packed dates are a date word and a time word in DOS layout. 0x5865 splits into year 44
  // after 1980, month 3, day 5; 0x706D into 14 hours, 3 minutes and 13 two-second steps. That is
  // 05 Mar 24 14:03:26, the same moment as the date text.
  expectFixture(*area, 1,
                {0x00030100, "Anna Local", "All", "First test", {2, 240, 5, 0}, {2, 240, 5, 0}, {0x5865, 0x706D},
                 {0x5865, 0x7073}, 0, 2, 1, "05 Mar 24  14:03:26",
                 "\x01MSGID: 2:240/5 1a2b3c4d\x01PID: TestEd 1.0",
                 "Hello, all.\r\rThis is the first message.\r\r--- TestEd 1.0\r * Origin: Test Station (2:240/5)\r"
                 "SEEN-BY: 240/5 6 241/1\r\x01PATH: 240/5\r"});
  // This message and the first point at each other: it names 1 as the message it replies to, and
  // message 1 has 2 in its first reply slot.
  expectFixture(*area, 2,
                {0x00020000, "Bert Remote", "Anna Local", "Re: First test", {2, 241, 1, 3}, {2, 240, 5, 0},
                 {0x5866, 0x49E0}, {0x5866, 0x4A00}, 1, 0, 2, "06 Mar 24  09:15:00",
                 "\x01MSGID: 2:241/1.3 5e6f7a8b\x01REPLY: 2:240/5 1a2b3c4d\x01TZUTC: 0100",
                 "Hello Anna,\r\rgot it.\r\r--- GoldED+ 1.1.5\r * Origin: Point Land (2:241/1.3)\r"
                 "SEEN-BY: 240/5 241/1\r\x01PATH: 241/1\r"});
  expectFixture(*area, 3,
                {0x00020005, "Dora Reader", "Bert Remote", "Short one", {2, 240, 7, 0}, {2, 240, 5, 0},
                 {0x5869, 0x6000}, {0x5869, 0x6000}, 0, 0, 5, "09 Mar 24  12:00:00", "\x01MSGID: 2:240/7 00000005",
                 "Short.\r * Origin: Dora (2:240/7)\rSEEN-BY: 240/5 7\r\x01PATH: 240/7\r"});
  // The third message has unique id 5, so ids 3 and 4 belong to no message and the lookup answers
  // 0. Numbers are positions and stay dense, while unique ids may have gaps.
  EXPECT_EQ(area->uidToMsgn(3), 0u);
  EXPECT_EQ(area->uidToMsgn(4), 0u);
  // One past the last number and number 0 are both plain "not found", not damage.
  EXPECT_EQ(test::openMessageFailure(*area, MsgOpenMode::kRead, 4, base), Status::Code::kNotFound);
  EXPECT_EQ(test::openMessageFailure(*area, MsgOpenMode::kRead, 0, base), Status::Code::kNotFound);
  area.reset();

  BaseReport report;
  ASSERT_TRUE(checkSquishBase(base, &report).isOk());
  EXPECT_TRUE(report.problems.empty()) << joinProblems(report);
  SquishInfo info;
  ASSERT_TRUE(squishInfo(base, &info).isOk());
  EXPECT_EQ(info.numMessages, 3u);
  EXPECT_EQ(info.highestMessage, 3u);
  EXPECT_EQ(info.highWater, 3u);
  // The next id follows the highest id used, 5, and not the count of messages, 3.
  EXPECT_EQ(info.nextUid, 6u);
  EXPECT_EQ(info.freeFrames, 1u);
  // A free frame is counted with its 28-byte frame header, here in front of 364 bytes of room.
  EXPECT_EQ(info.freeBytes, 28u + 364u);
}

TEST(SquishFixture, NetBaseReadsAsWritten) {
  TempDir dir;
  std::string base = copyFixture(dir, "net");
  auto area = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->numMessages(), 3u);
  EXPECT_EQ(area->highWater(), 0u);
  expectFixture(*area, 1,
                {0x00020181, "Anna Local", "Bert Remote", "Netmail test", {2, 240, 5, 0}, {2, 241, 1, 3},
                 {0x586A, 0x4000}, {0x586A, 0x4000}, 0, 0, 1, "10 Mar 24  08:00:00",
                 "\x01INTL 2:241/1 2:240/5\x01TOPT 3\x01MSGID: 2:240/5 2c3d4e5f\x01PID: TestEd 1.0",
                 "Hi Bert,\r\rthis is a netmail to your point.\r\rAnna\r"});
  // The control string is split after \x01 on purpose. A hex escape takes every hex digit that
  // follows, and the F of FMPT is one, so in a single literal it would become part of the escape.
  expectFixture(*area, 2,
                {0x00020001, "Bert Remote", "Anna Local", "Re: Netmail test", {2, 241, 1, 3}, {2, 240, 5, 0},
                 {0x586A, 0x4BC0}, {0x586A, 0x4BC0}, 1, 0, 2, "10 Mar 24  09:30:00",
                 "\x01INTL 2:240/5 2:241/1\x01" "FMPT 3\x01MSGID: 2:241/1.3 3d4e5f60\x01REPLY: 2:240/5 2c3d4e5f",
                 "Hi Anna,\r\rreceived.\r\rBert\r"});
  expectFixture(*area, 3,
                {0x0002011A, "Anna Local", "Bert Remote", "A.ZIP", {2, 240, 5, 0}, {2, 241, 1, 0}, {0x586B, 0x55A0},
                 {0x586B, 0x55A0}, 0, 0, 3, "11 Mar 24  10:45:00", "\x01INTL 2:241/1 2:240/5\x01MSGID: 2:240/5 2c3d4e60",
                 "File attached.\r"});
  EXPECT_TRUE(clean(base));
}

TEST(SquishFixture, WritingIntoTheEchoBaseReusesItsFreeFrame) {
  TempDir dir;
  std::string base = copyFixture(dir, "echo");
  auto area = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  Sample s = sample(7, 50);
  uint32_t uid = store(*area, s);
  // The new message takes the next id from the base header, 6, although its number is 4.
  EXPECT_EQ(uid, 6u);
  EXPECT_EQ(area->numMessages(), 4u);
  EXPECT_TRUE(matches(*area, 4, s, 6));
  area.reset();
  // The free frame at 0x65A took the message; the file did not grow.
  EXPECT_EQ(Env::get().fileSize(base + ".sqd"), 2018);
  // Index records are 12 bytes and begin with the frame offset, so record 4 starts at 3 * 12 = 36.
  // The free frame was the last thing in the file: 0x65A is 1626, and 1626 + 28 + 364 gives the
  // 2018 bytes expected above.
  EXPECT_EQ(read32(base + ".sqi", 36), 0x65Au);
  SquishInfo info;
  ASSERT_TRUE(squishInfo(base, &info).isOk());
  // The frame is taken whole: what the short message leaves over does not become a second free
  // frame.
  EXPECT_EQ(info.freeFrames, 0u);
  EXPECT_EQ(info.nextUid, 7u);
  std::string why;
  EXPECT_TRUE(clean(base, &why)) << why;
}

TEST(Squish, NewBaseIsLowerCaseWithItsDirectories) {
  TempDir dir;
  std::string base = dir / "a/b/c/Linux";
  // kExisting must not create anything, not even the directories on the way; the next open does
  // that.
  EXPECT_EQ(openFailure(base, BaseOpenMode::kExisting, BaseType::kSquish), Status::Code::kNotFound);
  auto area = openSquish(base, BaseOpenMode::kCreateIfMissing);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->numMessages(), 0u);
  area.reset();
  // An empty base is a 256-byte header with no frames, beside an index with no records.
  EXPECT_EQ(Env::get().fileSize(base + ".sqd"), 256);
  EXPECT_EQ(Env::get().fileSize(base + ".sqi"), 0);
  std::string h = fileBytes(base + ".sqd");
  const uint8_t* p = reinterpret_cast<const uint8_t*>(h.data());
  // Header fields by offset: its own length at 0, the next unique id at 20, the end of the frames
  // at 120, the length of a frame header at 130. With no frame yet, the end of the frames is the
  // end of the header.
  EXPECT_EQ(getLe16(p), 256);
  EXPECT_EQ(getLe32(p + 20), 1u);
  EXPECT_EQ(getLe32(p + 120), 256u);
  EXPECT_EQ(getLe16(p + 130), 28);
  // A new base never replaces one with messages; CreateIfMissing opens it.
  EXPECT_TRUE(openSquish(base, BaseOpenMode::kCreate));
  // The area is a temporary and closes at the end of this statement, so the message is stored and
  // no handle is left when kCreate is tried again.
  ASSERT_NE(store(*openSquish(base, BaseOpenMode::kExisting), sample(1)), 0u);
  EXPECT_EQ(openFailure(base, BaseOpenMode::kCreate, BaseType::kSquish), Status::Code::kExists);
  EXPECT_TRUE(openSquish(base, BaseOpenMode::kCreateIfMissing));
  EXPECT_TRUE(openSquish(dir / "x/y/new", BaseOpenMode::kCreate));
  // Half a base is not completed.
  ASSERT_TRUE(Env::get().remove(base + ".sqi"));
  EXPECT_EQ(openFailure(base, BaseOpenMode::kCreateIfMissing, BaseType::kSquish), Status::Code::kCorrupt);
  // The refusal must leave the disk alone: an empty index put beside a data file with a message
  // would make the pair look whole.
  EXPECT_FALSE(Env::get().exists(base + ".sqi"));
  // A lone empty index, as a creator killed half-way leaves it, is used.
  ASSERT_TRUE(Env::get().remove(base + ".sqd"));
  ASSERT_TRUE(writeFileAtomically(base + ".sqi", ""));
  EXPECT_TRUE(openSquish(base, BaseOpenMode::kCreateIfMissing));
  EXPECT_TRUE(clean(base));
  ASSERT_TRUE(Env::get().remove(base + ".sqd"));
  // Twelve bytes are one full index record. An index that lists something without a data file is
  // the rest of a real base, so it is refused, unlike the empty one above.
  ASSERT_TRUE(writeFileAtomically(base + ".sqi", std::string(12, '\0')));
  EXPECT_EQ(openFailure(base, BaseOpenMode::kCreateIfMissing, BaseType::kSquish), Status::Code::kCorrupt);
  EXPECT_FALSE(Env::get().exists(base + ".sqd"));
}

TEST(Squish, UpperCaseFilesAreAccepted) {
  TempDir dir;
  std::string data;
  ASSERT_TRUE(readWholeFile(fixture("net.sqd"), &data));
  ASSERT_TRUE(writeFileAtomically(dir / "NET.SQD", data));
  ASSERT_TRUE(readWholeFile(fixture("net.sqi"), &data));
  ASSERT_TRUE(writeFileAtomically(dir / "NET.SQI", data));
  // With kCreateIfMissing, a search that missed the upper-case names would quietly make an empty
  // base beside them, so the count of 3 shows that the existing files were found.
  auto area = openSquish(dir / "NET", BaseOpenMode::kCreateIfMissing);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->numMessages(), 3u);
  EXPECT_NE(store(*area, sample(1)), 0u);
  area.reset();
  // On a file system that tells case apart, a data file created under the lower-case extension
  // would show up here.
  EXPECT_FALSE(Env::get().exists(dir / "NET.sqd"));
  EXPECT_TRUE(clean(dir / "NET"));
  SquishInfo info;
  ASSERT_TRUE(squishInfo(dir / "NET", &info).isOk());
  EXPECT_EQ(info.numMessages, 4u);
}

TEST(Squish, EveryFieldRoundTrips) {
  TempDir dir;
  std::string base = dir / "rt";
  auto area = openSquish(base, BaseOpenMode::kCreate);
  ASSERT_TRUE(area);
  MsgHeader h;
  // Many attribute bits at once, less the one the base sets itself. That bit is added to the
  // expected header after the read.
  h.iAttr = 0xC00FFFFF & ~kAttrUidValid;
  h.setFrom("A name of thirty-five characters...");
  h.setTo("\x8e\x99 Cyrillic or so \xe4");
  h.setSubject("A subject that is long enough to fill the whole field: seventy-one ch.");
  h.iOrig = {65535, 1, 2, 3};
  h.iDest = {4, 5, 6, 7};
  h.iDateWritten = {0x1234, 0x5678};
  h.iDateArrived = {0x9ABC, 0xDEF0};
  h.iUnused = 0x1111;
  h.iReplyTo = 77;
  for (int i = 0; i < kReplySlots; ++i) h.iReplies[i] = 1000 + i;
  h.iUmsgId = 999;  // the base sets its own
  // Twenty characters and no terminating NUL: the field must come back byte for byte, not as a C
  // string.
  std::memcpy(h.iDateText, "01234567890123456789", 20);
  std::string ctrl = "\x01MSGID: 1:2/3 abc\x01PID: x";
  std::string body(3000, 'b'), tail = "\rSEEN-BY: 1/2\r";
  auto m = test::openMessage(*area, MsgOpenMode::kCreate, 0);
  ASSERT_TRUE(m);
  // The message has its number, and is the current one, as soon as the handle exists and before
  // anything is written.
  EXPECT_EQ(area->currentMessage(), 1u);
  uint32_t total = uint32_t(body.size() + tail.size());
  // The first piece declares the length of the whole text, 3000 + 14 = 3014 bytes, though it
  // brings only 3000. It also carries the control information; the later pieces pass none.
  ASSERT_TRUE(m->write(false, &h, body.data(), uint32_t(body.size()), total, uint32_t(ctrl.size()), ctrl.data()));
  EXPECT_EQ(area->msgnToUid(area->currentMessage()), 1u);
  EXPECT_EQ(m->uid(), 1u);
  EXPECT_EQ(m->number(), 1u);
  // Text beyond the declared total is refused; what fits is taken.
  std::string tooMuch(tail.size() + 1, 'z');
  // One byte too many: 3000 + 15 = 3015 against the 3014 declared. The refused write must not move
  // the end of the text, because the tail written next has to land right behind the body.
  EXPECT_FALSE(m->write(true, &h, tooMuch.data(), uint32_t(tooMuch.size()), total, 0, nullptr));
  h.iReplyTo = 78;  // changed between the pieces; the second write stores it
  ASSERT_TRUE(m->write(true, &h, tail.data(), uint32_t(tail.size()), total, 0, nullptr));
  ASSERT_TRUE(m->close());
  area.reset();

  area = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  Read r;
  ASSERT_TRUE(readMessage(*area, 1, &r));
  MsgHeader want = h;
  // Two things differ from what was written: the base marks the unique id as valid and puts its
  // own id, 1, in place of the 999 given.
  want.iAttr |= kAttrUidValid;
  want.iUmsgId = 1;
  EXPECT_TRUE(sameHeader(r.hdr, want));
  EXPECT_EQ(r.ctrl, ctrl);
  EXPECT_EQ(r.text, body + tail);

  // Partial reads never write past the lengths given.
  auto m1 = test::openMessage(*area, MsgOpenMode::kRead, 1);
  ASSERT_TRUE(m1);
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // Four bytes of text and three of control information fill seven of the eight bytes. The '#'
  // left in the last one shows that a piece read at its full length gets no NUL behind it.
  EXPECT_EQ(test::readCount(*m1, nullptr, 2995, 4, buf, 3, buf + 4), 4);
  EXPECT_EQ(std::string(buf, 8), "bbbb\x01MS#");
  // Only two bytes are left at offset 3012, so the count is 2 and a NUL follows them, as there is
  // room. The fourth byte is still the 'b' of the read before.
  EXPECT_EQ(test::readCount(*m1, nullptr, uint32_t(body.size() + tail.size()) - 2, 4, buf, 0, nullptr), 2);
  EXPECT_EQ(std::string(buf, 4), std::string("2\r\0b", 4));
  EXPECT_EQ(m1->textLength(), body.size() + tail.size());
  EXPECT_EQ(m1->controlLength(), ctrl.size());
  std::string why;
  m1.reset();
  area.reset();
  EXPECT_TRUE(clean(base, &why)) << why;
}

// A FidoNet text never holds a NUL: the text runs to the frame's text
// length with its NULs dropped (a text some writer ended with one, or wrote
// shorter than it declared), while control information ends at its first.
TEST(Squish, TextsDropTheirNulsAndControlStopsAtItsFirst) {
  TempDir dir;
  auto area = openSquish(dir / "nul", BaseOpenMode::kCreate);
  ASSERT_TRUE(area);
  MsgHeader h;
  // The lengths are given because a string made from the bare literal would end at its first NUL,
  // and the bytes behind it would never reach the base.
  std::string ctrl("\x01PID: a\0junk", 12), text("visible\0hidden\0", 15);
  auto m = test::openMessage(*area, MsgOpenMode::kCreate, 0);
  // The declared total is 0 here although 15 bytes are passed. The write takes them, as the text
  // read back shows.
  ASSERT_TRUE(m->write(false, &h, text.data(), uint32_t(text.size()), 0, uint32_t(ctrl.size()), ctrl.data()));
  ASSERT_TRUE(m->close());
  Read r;
  ASSERT_TRUE(readMessage(*area, 1, &r));
  EXPECT_EQ(r.ctrl, "\x01PID: a");
  EXPECT_EQ(r.text, "visiblehidden");
  auto m1 = test::openMessage(*area, MsgOpenMode::kRead, 1);
  // Length and offsets count the text without its NULs: 15 bytes less 2 is 13. Offset 5 therefore
  // falls on the 'l' of "visiblehidden", and the piece read below runs straight across the place
  // where a NUL was.
  EXPECT_EQ(m1->textLength(), 13u);
  char piece[6] = {};
  EXPECT_EQ(test::readCount(*m1, nullptr, 5, 5, piece, 0, nullptr), 5);
  EXPECT_EQ(std::string(piece, 5), "lehid");
}

TEST(Squish, CurrentAndNextConventions) {
  TempDir dir;
  auto area = openSquish(dir / "cur", BaseOpenMode::kCreate);
  ASSERT_TRUE(area);
  std::vector<uint32_t> uids;
  for (uint32_t k = 1; k <= 6; ++k) {
    uids.push_back(store(*area, sample(k)));
    EXPECT_EQ(area->currentMessage(), k);  // a new message becomes current
  }
  auto m = test::openMessage(*area, MsgOpenMode::kRead, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(area->currentMessage(), 2u);
  // "Next" is relative to the area's current message, 2, and opening 3 makes that one current in
  // turn. The old handle is still open during the call and goes only when the new one is assigned.
  m = test::openMessage(*area, MsgOpenMode::kRead, kMsgNext);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->number(), 3u);
  EXPECT_EQ(m->uid(), uids[2]);
  // Deleting the current message makes the one before it current, so the
  // loop "remember, close, delete, open the next" visits every message.
  m.reset();
  ASSERT_TRUE(test::openMessage(*area, MsgOpenMode::kRead, 1));
  std::vector<uint32_t> visited;
  // Unique ids here are 1 to 6. At id 2 the number is 2; the deletion makes 1 current, and the
  // next message is number 2 again, now id 3. Id 4 goes the same way as number 3. After id 6 is
  // deleted as number 4 the current one is 3, no number 4 follows, and the empty handle ends the
  // loop.
  for (auto h = test::openMessage(*area, MsgOpenMode::kRead, 1); h; h = test::openMessage(*area, MsgOpenMode::kRead, kMsgNext)) {
    uint32_t uid = h->uid();
    // The number is taken from the area while this message is still current; the deletion below
    // goes by number, not by unique id.
    uint32_t n = area->currentMessage();
    visited.push_back(uid);
    h->close();
    if (uid % 2 == 0) {
      ASSERT_TRUE(area->killMessage(n));
      EXPECT_EQ(area->currentMessage(), n - 1);
    }
  }
  EXPECT_EQ(visited, uids);
  EXPECT_EQ(area->numMessages(), 3u);
  EXPECT_FALSE(area->killMessage(4));
  EXPECT_FALSE(area->killMessage(0));
  // The odd ids 1, 3 and 5 remain, and they sit at places 0, 2 and 4 of the list.
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(area->msgnToUid(n), uids[2 * (n - 1)]);
}

TEST(Squish, HighWaterIsAUniqueIdThatNeverRunsAhead) {
  TempDir dir;
  std::string base = dir / "hw";
  auto area = openSquish(base, BaseOpenMode::kCreate);
  ASSERT_TRUE(area);
  for (uint32_t k = 1; k <= 5; ++k) store(*area, sample(k));
  ASSERT_TRUE(area->setHighWater(9));  // above the last: the last
  EXPECT_EQ(area->highWater(), 5u);
  ASSERT_TRUE(area->setHighWater(3));
  EXPECT_EQ(area->highWater(), 3u);
  // Offset 16 of the base header holds the mark as a unique id. Numbers are worked out from it
  // when asked for, which is why a deletion need not touch it.
  EXPECT_EQ(read32(base + ".sqd", 16), 3u);
  // A deletion below the mark renumbers; the stored unique id stays.
  ASSERT_TRUE(area->killMessage(1));
  EXPECT_EQ(read32(base + ".sqd", 16), 3u);
  EXPECT_EQ(area->highWater(), 2u);
  // Deleting the marked message itself: the highest below it.
  ASSERT_TRUE(area->killMessage(2));
  // Ids 2, 4 and 5 are left and the mark stood at id 3. The highest id not above it is 2, which is
  // now message 1.
  EXPECT_EQ(area->highWater(), 1u);
  ASSERT_TRUE(area->setHighWater(0));
  EXPECT_EQ(area->highWater(), 0u);
  EXPECT_TRUE(clean(base));
}

TEST(Squish, HeaderRewriteKeepsTextAndUpdatesTheHash) {
  TempDir dir;
  std::string base = dir / "hdr";
  auto area = openSquish(base, BaseOpenMode::kCreate);
  ASSERT_TRUE(area);
  Sample s = sample(1);
  s.hdr.iAttr = kAttrLocal;
  uint32_t uid = store(*area, s);
  auto m = test::openMessage(*area, MsgOpenMode::kRead, 1);
  ASSERT_TRUE(m);
  MsgHeader h;
  // A read of length zero with a header pointer fetches the header alone. Success is 0 bytes; a
  // failed read gives -1.
  ASSERT_EQ(test::readCount(*m, &h, 0, 0, nullptr, 0, nullptr), 0);
  h.iAttr |= kAttrReceived | kAttrScanned;
  h.setTo("Somebody Else");
  h.iReplies[0] = 42;
  // No text, no total and no control information: on a stored message this replaces the header and
  // leaves the rest of the frame as it is.
  ASSERT_TRUE(m->write(false, &h, nullptr, 0, 0, 0, nullptr));
  // Nothing but the header: text writes to a stored message are refused.
  EXPECT_FALSE(m->write(true, &h, "x", 1, 1, 0, nullptr));
  m.reset();
  s.hdr = h;
  EXPECT_TRUE(matches(*area, 1, s, uid));
  // An index record holds the frame offset, the unique id and, at byte 8, a hash of the
  // recipient's name. With a new recipient the hash has to follow, or the index would disagree
  // with the header.
  EXPECT_EQ(read32(base + ".sqi", 8), squishHash("Somebody Else", kToSize, true));
  EXPECT_TRUE(clean(base));
}

// Random appends and deletions run beside a plain list that mirrors the base: entry i stands for
// message i + 1. Erasing an entry moves the later ones down, just as a deletion renumbers the
// messages behind it.
TEST(Squish, DeletionsAndReuseKeepTheBaseValid) {
  TempDir dir;
  std::string base = dir / "reuse";
  auto area = openSquish(base, BaseOpenMode::kCreate);
  ASSERT_TRUE(area);
  // A fixed seed, so that a failing sequence can be repeated.
  std::mt19937 rng(5);
  std::vector<std::pair<uint32_t, uint32_t>> model;  // uid, key
  std::map<uint32_t, size_t> sizes;
  uint32_t key = 0;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 40; ++i) {
      ++key;
      // Bodies of 10 to 909 bytes, so that freed frames are sometimes too small for a new message
      // and sometimes larger than it needs.
      sizes[key] = 10 + rng() % 900;
      Sample s = sample(key, sizes[key]);
      uint32_t uid = store(*area, s);
      ASSERT_NE(uid, 0u);
      model.push_back({uid, key});
    }
    for (int i = 0; i < 25 && !model.empty(); ++i) {
      uint32_t n = 1 + rng() % model.size();
      ASSERT_TRUE(area->killMessage(n));
      model.erase(model.begin() + (n - 1));
    }
    std::string why;
    // Checked after each round while the area is still open, so damage is caught near the step
    // that caused it. A round adds 40 and deletes 25, which leaves 15, 30 and finally 90 messages.
    ASSERT_TRUE(clean(base, &why)) << why;
  }
  ASSERT_EQ(area->numMessages(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    Sample s = sample(model[i].second, sizes[model[i].second]);
    ASSERT_TRUE(matches(*area, uint32_t(i + 1), s, model[i].first)) << "message " << i + 1;
  }
  area.reset();
  // Free frames were taken again: the file is far below the sum written.
  SquishInfo info;
  ASSERT_TRUE(squishInfo(base, &info).isOk());
  EXPECT_GT(info.freeFrames, 0u);
  EXPECT_EQ(info.numMessages, model.size());
  // Delete everything: an empty base with every frame free.
  area = openSquish(base, BaseOpenMode::kExisting);
  while (area->numMessages() > 0) ASSERT_TRUE(area->killMessage(area->numMessages()));
  area.reset();
  EXPECT_TRUE(clean(base));
  // The index shrinks with the messages: with none left it has no bytes, like that of a new base.
  EXPECT_EQ(Env::get().fileSize(base + ".sqi"), 0);
}

TEST(Squish, SeveralHandlesAtOnce) {
  TempDir dir;
  std::string base = dir / "handles";
  auto area = openSquish(base, BaseOpenMode::kCreate);
  ASSERT_TRUE(area);
  Sample parent = sample(1), request = sample(2);
  uint32_t pUid = store(*area, parent);
  uint32_t rUid = store(*area, request);
  // A request stays open while its reply goes into the same area, and the
  // reply's parent is opened while the reply is open.
  auto req = test::openMessage(*area, MsgOpenMode::kRead, 2);
  ASSERT_TRUE(req);
  Sample reply = sample(3);
  auto rep = test::openMessage(*area, MsgOpenMode::kCreate, 0);
  ASSERT_TRUE(rep);
  // Declared in full with the first piece, because the reply is finished only after another
  // message has been started behind it.
  uint32_t total = uint32_t(reply.body.size() + reply.tail.size());
  ASSERT_TRUE(rep->write(false, &reply.hdr, reply.body.data(), uint32_t(reply.body.size()), total,
                         uint32_t(reply.ctrl.size()), reply.ctrl.data()));
  EXPECT_EQ(rep->number(), 3u);
  // The unique id is settled once the first piece is written, so the parent can link to the reply
  // while its text is still incomplete.
  uint32_t repUid = area->msgnToUid(area->currentMessage());
  EXPECT_EQ(repUid, rep->uid());
  EXPECT_EQ(area->uidToMsgn(repUid), 3u);
  auto par = test::openMessage(*area, MsgOpenMode::kRead, area->uidToMsgn(pUid));
  ASSERT_TRUE(par);
  MsgHeader ph;
  test::readCount(*par, &ph, 0, 0, nullptr, 0, nullptr);
  ph.iReplies[0] = repUid;
  ASSERT_TRUE(par->write(false, &ph, nullptr, 0, 0, 0, nullptr));
  ASSERT_TRUE(par->close());
  // A second new message while the first is still open.
  Sample other = sample(4);
  auto second = test::openMessage(*area, MsgOpenMode::kCreate, 0);
  ASSERT_TRUE(second);
  // The unfinished reply already counts as number 3, so the second new message gets 4 and cannot
  // take its place.
  EXPECT_EQ(second->number(), 4u);
  ASSERT_TRUE(second->write(false, &other.hdr, other.body.data(), uint32_t(other.body.size()),
                            uint32_t(other.body.size() + other.tail.size()), uint32_t(other.ctrl.size()),
                            other.ctrl.data()));
  ASSERT_TRUE(second->write(true, &other.hdr, other.tail.data(), uint32_t(other.tail.size()),
                            uint32_t(other.body.size() + other.tail.size()), 0, nullptr));
  // The link to the parent is set between the two pieces; it reaches the base because the second
  // write stores the header again.
  reply.hdr.iReplyTo = pUid;
  ASSERT_TRUE(rep->write(true, &reply.hdr, reply.tail.data(), uint32_t(reply.tail.size()), total, 0, nullptr));
  ASSERT_TRUE(rep->close());
  ASSERT_TRUE(second->close());
  // The request handle still writes to its own message.
  MsgHeader rh;
  // This handle was opened before two appends and the rewrite of another header. It must still
  // find its own message, and the header read here must be that of message 2.
  test::readCount(*req, &rh, 0, 0, nullptr, 0, nullptr);
  rh.iAttr |= kAttrScanned;
  ASSERT_TRUE(req->write(false, &rh, nullptr, 0, 0, 0, nullptr));
  EXPECT_EQ(req->number(), 2u);
  req.reset();
  parent.hdr = ph;
  request.hdr = rh;
  EXPECT_TRUE(matches(*area, 1, parent, pUid));
  EXPECT_TRUE(matches(*area, 2, request, rUid));
  EXPECT_TRUE(matches(*area, 3, reply, repUid));
  EXPECT_EQ(area->numMessages(), 4u);
  // Unique ids rise in the order in which the messages were begun, even when they are open at the
  // same time.
  EXPECT_GT(area->msgnToUid(4), repUid);
  area.reset();
  EXPECT_TRUE(clean(base));
}

TEST(Squish, AHandleWhoseMessageWasDeletedElsewhereFails) {
  TempDir dir;
  std::string base = dir / "gone";
  auto a = openSquish(base, BaseOpenMode::kCreate);
  ASSERT_TRUE(a);
  // Bodies of 200 bytes, so that the frame freed below is large enough for the new message with
  // its 100.
  for (uint32_t k = 1; k <= 3; ++k) store(*a, sample(k, 200));
  auto h = test::openMessage(*a, MsgOpenMode::kRead, 2);
  ASSERT_TRUE(h);
  MsgHeader hdr;
  test::readCount(*h, &hdr, 0, 0, nullptr, 0, nullptr);
  {
    // Another program deletes it and writes a message into the same frame.
    auto b = openSquish(base, BaseOpenMode::kExisting);
    ASSERT_TRUE(b->killMessage(2));
    store(*b, sample(9, 100));
  }
  char text[16];
  // The frame the handle knew is valid again but now holds id 4 instead of id 2. The handle has to
  // compare the id; with the frame offset alone it would return the text of a different message.
  EXPECT_EQ(test::readCount(*h, nullptr, 0, sizeof text, text, 0, nullptr), -1);
  Status gone = h->read(nullptr, 0, sizeof text, text, 0, nullptr, nullptr);
  EXPECT_EQ(gone.code(), Status::Code::kNotFound);
  EXPECT_NE(gone.message().find(base), std::string::npos) << gone.message();
  // The write must fail for the same reason: it would put the old header on the message that took
  // the frame.
  EXPECT_FALSE(h->write(false, &hdr, nullptr, 0, 0, 0, nullptr));
  // Number 0 means that the message is no longer in the base.
  EXPECT_EQ(h->number(), 0u);
  h.reset();
  // The other program's changes are seen, numbers included.
  EXPECT_EQ(a->numMessages(), 3u);
  // Ids 1, 3 and 4 remain, so the new message is number 3 although it lies in the frame of the
  // former second message.
  EXPECT_TRUE(matches(*a, 3, sample(9, 100), 4));
  EXPECT_TRUE(clean(base));
}

TEST(Squish, LockNestsAndUnlockWithoutLockDoesNothing) {
  TempDir dir;
  std::string base = dir / "lock";
  auto a = openSquish(base, BaseOpenMode::kCreate);
  ASSERT_TRUE(a);
  // An unlock too many must not upset the nesting count. If it went below zero, the locks that
  // follow would not add up to a held base.
  a->unlock();
  EXPECT_TRUE(a->lock());
  EXPECT_TRUE(a->lock());
  a->unlock();
  // Tries the first byte of the data file through a separate file handle, as another program
  // would. It is refused until the count of locks is back at zero.
  auto probe = Env::get().open(base + ".sqd", OpenMode::kReadWrite);
  EXPECT_FALSE(probe->lock(0, 1, true, false));  // still held once
  a->unlock();
  EXPECT_TRUE(probe->lock(0, 1, true, false));
  probe->unlock(0, 1);
}

// As every writer does before it adds a message: with maximum 5 and skip 2,
// the third-oldest message goes until there is room; a base we create keeps
// 0 in both and never loses a message this way.
// --- held appends ---

// Records every positioned write to the files of a base: which file
// (".sqd", ".sqi"), where and how much.
class WriteLog : public EnvWrapper {
 public:
  struct Write {
    std::string ext;
    uint64_t offset;
    size_t size;
  };
  // Passes calls on to the real file and notes each writeAt before it happens, so a write that
  // fails is in the list too. It keeps a reference to the log, which must therefore outlive the
  // files opened through it.
  class Recorded : public FileWrapper {
   public:
    Recorded(std::unique_ptr<File> f, WriteLog& log) : FileWrapper(std::move(f)), iLog(log) {}
    bool writeAt(uint64_t o, const void* b, size_t n) override {
      // The last four characters of the path are the extension, dot included. This relies on a
      // path of at least that length.
      iLog.iWrites.push_back({path().substr(path().size() - 4), o, n});
      return FileWrapper::writeAt(o, b, n);
    }

   private:
    WriteLog& iLog;
  };
  WriteLog() : EnvWrapper(Env::host()) {}
  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override {
    auto f = EnvWrapper::open(p, m, e, r);
    // A failed open stays a null pointer: wrapping it would make the failure look like an open
    // file.
    if (!f) return f;
    return std::make_unique<Recorded>(std::move(f), *this);
  }
  std::vector<Write> iWrites;
};

// Asks the files and not the area, so messages that only wait in an area's memory are not counted.
// The held tests use it to tell the two apart.
uint32_t countOnDisk(const std::string& base) {
  SquishInfo info;
  EXPECT_TRUE(squishInfo(base, &info).isOk());
  return info.numMessages;
}

// Under the lock, new messages wait in memory and go out together at the
// flush: the frames in one write after the end, their index records in one,
// the old last frame's link, then the base header that makes them visible.
// Meanwhile the area reads them as it reads stored ones.
TEST(SquishHeld, MessagesWaitUnderTheLockAndGoOutTogether) {
  TempDir dir;
  std::string base = dir / "held";
  // Declared before the area so that it is destroyed after it; the area's files refer to this log
  // until they close.
  WriteLog log;
  std::unique_ptr<MsgArea> area;
  uint32_t first = 0;
  int64_t end = 0;
  std::vector<uint32_t> uids;
  {
    ScopedEnv use(log);
    area = openSquish(base, BaseOpenMode::kCreate);
    ASSERT_TRUE(area);
    first = store(*area, sample(1));
    // The size with one message stored. The frames of the flush must begin exactly here.
    end = Env::get().fileSize(base + ".sqd");
    ASSERT_TRUE(area->lock());
    ASSERT_TRUE(area->setBuffered(true, kHoldLimit).isOk());
    // Drops the writes made while the base was created and the first message stored, so the counts
    // below belong to the held messages.
    log.iWrites.clear();
    for (uint32_t k = 2; k <= 5; ++k) uids.push_back(store(*area, sample(k)));
    EXPECT_TRUE(log.iWrites.empty()) << "held, not written";
    EXPECT_EQ(countOnDisk(base), 1u);
    EXPECT_EQ(area->numMessages(), 5u);
    for (uint32_t k = 2; k <= 5; ++k) {
      EXPECT_TRUE(matches(*area, k, sample(k), uids[k - 2])) << k;
      EXPECT_EQ(area->uidToMsgn(uids[k - 2]), k);
    }
    EXPECT_EQ(area->msgnToUid(1), first);
    // A reply linked to a message that waits changes it where it waits.
    auto held = test::openMessage(*area, MsgOpenMode::kRead, 3);
    ASSERT_TRUE(held);
    MsgHeader h;
    ASSERT_EQ(test::readCount(*held, &h, 0, 0, nullptr, 0, nullptr), 0);
    h.iReplies[0] = uids[3];
    // Message 3 is itself still waiting. Its header is changed in memory, so the log stays empty,
    // and the flush brings the changed header out with the frame.
    ASSERT_TRUE(held->write(false, &h, nullptr, 0, 0, 0, nullptr));
    held.reset();
    EXPECT_TRUE(log.iWrites.empty());
    ASSERT_TRUE(area->flush().isOk());
  }
  // The order of the four is what protects the base. Frames and index records land where the old
  // header does not reach, and the header comes last, so a stop before it leaves a base that still
  // counts one message.
  ASSERT_EQ(log.iWrites.size(), 4u);
  EXPECT_EQ(log.iWrites[0].ext, ".sqd");
  EXPECT_EQ(log.iWrites[0].offset, uint64_t(end));
  EXPECT_EQ(log.iWrites[1].ext, ".sqi");
  // One 12-byte record, that of the first message, stays untouched. The four new ones follow it in
  // a single write.
  EXPECT_EQ(log.iWrites[1].offset, uint64_t(kSqIndexRecSize));
  EXPECT_EQ(log.iWrites[1].size, 4u * kSqIndexRecSize);
  EXPECT_EQ(log.iWrites[2].ext, ".sqd");
  // Four bytes are just the link to the next frame, in the frame that was last until now.
  EXPECT_EQ(log.iWrites[2].size, 4u);
  EXPECT_EQ(log.iWrites[3].ext, ".sqd");
  EXPECT_EQ(log.iWrites[3].offset, 0u);
  EXPECT_EQ(countOnDisk(base), 5u);
  area->unlock();
  area.reset();
  // The area's files were opened while the log was in place and stay wrapped after that scope
  // ends, so a write made by the unlock or the close would be in the list.
  EXPECT_EQ(log.iWrites.size(), 4u) << "the lock went with nothing waiting";
  EXPECT_TRUE(clean(base));
  auto again = openSquish(base, BaseOpenMode::kExisting);
  for (uint32_t k = 2; k <= 5; ++k) {
    Sample s = sample(k);
    if (k == 3) s.hdr.iReplies[0] = uids[3];
    EXPECT_TRUE(matches(*again, k, s, uids[k - 2])) << k;
  }
}

// What waits is written before any other change, when the lock goes, at
// close and once about a megabyte waits; without the lock nothing waits.
TEST(SquishHeld, WhatWaitsGoesOutBeforeChangesAtUnlockCloseAndTheLimit) {
  // Each case starts with one message on disk and two waiting. The expected count shows whether
  // the action wrote the two out: 3 if it did, 2 if it also deleted one.
  struct Case {
    const char* name;
    std::function<void(MsgArea&)> act;
    uint32_t onDisk;  // messages on disk after it
  } cases[] = {
      {"a deletion", [](MsgArea& a) { ASSERT_TRUE(a.killMessage(1)); }, 2},
      {"the high-water mark", [](MsgArea& a) { ASSERT_TRUE(a.setHighWater(2)); }, 3},
      {"a stored header rewritten",
       [](MsgArea& a) {
         // Message 1 is already on disk, unlike the one rewritten in the test before, so its
         // header cannot change only in memory and what waits has to go first.
         auto m = test::openMessage(a, MsgOpenMode::kRead, 1);
         MsgHeader h;
         ASSERT_TRUE(m && test::readCount(*m, &h, 0, 0, nullptr, 0, nullptr) == 0);
         h.iAttr |= kAttrReceived;
         ASSERT_TRUE(m->write(false, &h, nullptr, 0, 0, 0, nullptr));
       },
       3},
      {"the unlock", [](MsgArea& a) { a.unlock(); }, 3},
      {"the close", [](MsgArea& a) { a.close(); }, 3},
      {"buffering turned off", [](MsgArea& a) { ASSERT_TRUE(a.setBuffered(false, kHoldLimit).isOk()); }, 3},
      // The eighth of ten messages of an eighth of the limit brings it past.
      {"the limit",
       [](MsgArea& a) {
         // Each body is 131072 bytes, and eight of them are 1048576, the limit itself; headers and
         // the two messages already waiting take the sum past it at the eighth. That one goes out
         // with the rest, 1 + 2 + 8 = 11, and the last two wait again.
         for (uint32_t k = 10; k < 20; ++k) ASSERT_NE(store(a, sample(k, kHoldLimit / 8)), 0u);
       },
       11},
      {"a smaller limit given", [](MsgArea& a) {
         // With a limit of one byte the next message is past it at once: 1 on disk, 2 that waited
         // and this one make 4.
         ASSERT_TRUE(a.setBuffered(true, 1).isOk());
         ASSERT_NE(store(a, sample(4)), 0u);
       },
       4},
      {"nothing", [](MsgArea&) {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string base = dir / "held";
    auto area = openSquish(base, BaseOpenMode::kCreate);
    ASSERT_TRUE(area);
    store(*area, sample(1));
    ASSERT_TRUE(area->lock());
    ASSERT_TRUE(area->setBuffered(true, kHoldLimit).isOk());
    store(*area, sample(2));
    store(*area, sample(3));
    // Confirms the starting point: without it, a base that never held anything back would pass
    // most cases.
    ASSERT_EQ(countOnDisk(base), 1u);
    c.act(*area);
    EXPECT_EQ(countOnDisk(base), c.onDisk);
    area.reset();
    EXPECT_TRUE(clean(base));
  }
  // Not held by this program: written at once.
  TempDir dir;
  std::string base = dir / "unlocked";
  auto area = openSquish(base, BaseOpenMode::kCreate);
  // Buffering may be switched on without the lock and reports success, but the store below is
  // still written directly.
  ASSERT_TRUE(area->setBuffered(true, kHoldLimit).isOk());
  store(*area, sample(1));
  EXPECT_EQ(countOnDisk(base), 1u);
}

// A flush that fails at any of its writes (a full disk) leaves the base as
// it stood, every message that waited gone, and says so; the base then
// goes on. Dropped on purpose, what waits is gone the same way.
TEST(SquishHeld, AFailedFlushLeavesTheBaseAsItStood) {
  // Rounds 1 to 4 let one of the four writes of a flush fail in turn: the frames, the index
  // records, the link, the header. Round 5 makes no failing flush and drops the messages with
  // cutBack instead; the checks afterwards are the same.
  for (int failing = 1; failing <= 5; ++failing) {
    SCOPED_TRACE(failing == 5 ? "dropped" : "write " + std::to_string(failing) + " failing");
    TempDir dir;
    std::string base = dir / "held";
    uint32_t one = 0;
    {
      auto made = openSquish(base, BaseOpenMode::kCreate);
      ASSERT_TRUE(made);
      // Stored through the ordinary environment, in an area that closes here, so that neither step
      // adds to the count kept by the failing one.
      one = store(*made, sample(1));
    }
    // Nothing before the flush changes a file: its writes are the ones counted.
    test::KillEnv env(failing, test::KillEnv::Mode::Fail);
    std::unique_ptr<MsgArea> area;
    {
      // Only the open has to happen under the failing environment: the files it returns stay tied
      // to it. The checks through squishInfo run outside it and do not use up the count.
      ScopedEnv use(env);
      area = openSquish(base, BaseOpenMode::kExisting);
    }
    ASSERT_TRUE(area);
    ASSERT_TRUE(area->lock());
    ASSERT_TRUE(area->setBuffered(true, kHoldLimit).isOk());
    store(*area, sample(2));
    store(*area, sample(3));
    // If something had been written already, the failure would hit a different write from the one
    // this round is named after.
    ASSERT_EQ(env.changes(), 0);
    if (failing == 5) {
      area->cutBack();
    } else {
      Status st = area->flush();
      EXPECT_FALSE(st.isOk());
      EXPECT_NE(st.message().find(base), std::string::npos) << st.message();
    }
    EXPECT_EQ(area->numMessages(), 1u);
    EXPECT_EQ(countOnDisk(base), 1u);
    std::string why;
    EXPECT_TRUE(clean(base, &why)) << why;
    EXPECT_TRUE(area->flush().isOk()) << "said once";
    // Stored under the same lock and with buffering still on. The base must take new messages
    // after the loss, and the flush must work, with no trace left of messages 2 and 3.
    uint32_t four = store(*area, sample(4));
    ASSERT_TRUE(area->flush().isOk());
    area->unlock();
    area.reset();
    EXPECT_TRUE(clean(base, &why)) << why;
    auto again = openSquish(base, BaseOpenMode::kExisting);
    ASSERT_EQ(again->numMessages(), 2u);
    EXPECT_TRUE(matches(*again, 1, sample(1), one));
    EXPECT_TRUE(matches(*again, 2, sample(4), four));
  }
}

// A loss where no one asked (a change wrote what waited, and that failed)
// is told by the next writeHeld, once; a cut back keeps it untold, the mark
// forgets it.
TEST(SquishHeld, ALossIsToldOnceAndForgottenAtTheMark) {
  TempDir dir;
  std::string base = dir / "held";
  {
    auto made = openSquish(base, BaseOpenMode::kCreate);
    ASSERT_TRUE(made);
    ASSERT_NE(store(*made, sample(1)), 0u);
  }
  test::KillEnv env(1, test::KillEnv::Mode::Fail);  // the first write fails
  std::unique_ptr<MsgArea> area;
  {
    ScopedEnv use(env);
    area = openSquish(base, BaseOpenMode::kExisting);
  }
  ASSERT_TRUE(area);
  ASSERT_TRUE(area->lock());
  ASSERT_TRUE(area->setBuffered(true, kHoldLimit).isOk());
  ASSERT_NE(store(*area, sample(2)), 0u);
  ASSERT_NE(store(*area, sample(3)), 0u);
  // The change asked for succeeds, so its result is true although two waiting messages were lost
  // on the way. That is why the loss has to be reported separately.
  ASSERT_TRUE(area->setHighWater(1));  // writes what waits first, and that fails
  EXPECT_EQ(area->numMessages(), 1u);
  // Nothing waits any more, and the cut back must not take the unreported loss with it.
  area->cutBack();
  Status st = area->writeHeld();
  EXPECT_FALSE(st.isOk());
  EXPECT_NE(st.message().find(base), std::string::npos) << st.message();
  EXPECT_TRUE(area->writeHeld().isOk()) << "told once";
  area->markWritten();
  uint32_t four = store(*area, sample(4));
  // The loss was told above and the mark was set after it, so this call speaks for message 4
  // alone.
  EXPECT_TRUE(area->writeHeld().isOk());
  area->markWritten();
  area->unlock();
  area.reset();
  std::string why;
  EXPECT_TRUE(clean(base, &why)) << why;
  auto again = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_EQ(again->numMessages(), 2u);
  EXPECT_TRUE(matches(*again, 2, sample(4), four));
  // The mark itself reached the disk, although the held messages that should have gone before it
  // did not.
  EXPECT_EQ(again->highWater(), 1u);
}

TEST(Squish, AppendsHonourTheMaximumAndSkipCount) {
  TempDir dir;
  std::string base = dir / "max";
  auto a = openSquish(base, BaseOpenMode::kCreate);
  ASSERT_TRUE(a);
  for (uint32_t k = 1; k <= 8; ++k) ASSERT_NE(store(*a, sample(k)), 0u);
  EXPECT_EQ(a->numMessages(), 8u);
  // Offset 124 holds the maximum. It is 0 in a base made here, which means no limit, so all eight
  // messages stay.
  EXPECT_EQ(read32(base + ".sqd", 124), 0u);
  a.reset();
  // Maximum 5 at offset 124, skip count 2 at offset 12. Both are changed while no area is open, so
  // the next open reads them with the header.
  patch32(base + ".sqd", 124, 5);
  patch32(base + ".sqd", 12, 2);
  a = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_NE(store(*a, sample(9)), 0u);
  ASSERT_EQ(a->numMessages(), 5u);
  // Room for the ninth message means four may stay. The first two are skipped, and the third goes
  // four times, ids 3, 4, 5 and 6. That leaves 1, 2, 7 and 8, and then 9.
  const uint32_t want[] = {1, 2, 7, 8, 9};
  for (uint32_t n = 1; n <= 5; ++n) EXPECT_TRUE(matches(*a, n, sample(want[n - 1]), want[n - 1])) << n;
  ASSERT_NE(store(*a, sample(10)), 0u);
  EXPECT_EQ(a->numMessages(), 5u);
  // One more append removes the third again, id 7, so id 8 moves into its place.
  EXPECT_EQ(a->msgnToUid(3), 8u);
  a.reset();
  // The header has been rewritten by appends and deletions since the patch; both settings must
  // come through unchanged.
  EXPECT_EQ(read32(base + ".sqd", 124), 5u);
  EXPECT_EQ(read32(base + ".sqd", 12), 2u);
  EXPECT_TRUE(clean(base));
  // A skip count that leaves nothing to trim stops it.
  patch32(base + ".sqd", 12, 7);
  a = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_NE(store(*a, sample(11)), 0u);
  // The base has 5 messages and skips 7, so there is none that may go. The append is still
  // accepted and the base grows past its maximum.
  EXPECT_EQ(a->numMessages(), 6u);
}

// --- damage ---

class SquishDamage : public ::testing::Test {
 protected:
  // Leaves four messages and one free frame, made by deleting the fifth; the free-chain test needs
  // that frame. The check at the end makes sure that any problem reported later comes from the
  // damage a test does.
  void SetUp() override {
    iBase = iDir / "dmg";
    auto a = openSquish(iBase, BaseOpenMode::kCreate);
    ASSERT_TRUE(a);
    for (uint32_t k = 1; k <= 5; ++k) iUids.push_back(store(*a, sample(k)));
    ASSERT_TRUE(a->killMessage(5));
    iUids.pop_back();
    ASSERT_TRUE(clean(iBase));
  }
  // Offset of the frame of message n, taken from its index record on disk. It is useful only as
  // long as the test has not damaged that record.
  uint32_t frameOf(uint32_t n) { return read32(iBase + ".sqi", (n - 1) * 12); }
  BaseReport report() {
    BaseReport r;
    EXPECT_TRUE(checkSquishBase(iBase, &r).isOk());
    return r;
  }
  // True if a reported problem contains the word. Tests look for one expected finding this way and
  // allow others, since a single broken field can lead to several.
  static bool names(const BaseReport& r, const std::string& word) {
    for (const auto& p : r.problems)
      if (p.find(word) != std::string::npos) return true;
    return false;
  }
  TempDir iDir;
  std::string iBase;
  std::vector<uint32_t> iUids;
};

TEST_F(SquishDamage, BrokenChainIsNamedAndOnlyItsMessagesFail) {
  // Four bytes into a frame is its link to the next one. It now points far past the file, so a
  // walk along the chain ends at message 2.
  patch32(iBase + ".sqd", frameOf(2) + 4, 0x7FFFFFF0);
  BaseReport r = report();
  EXPECT_TRUE(names(r, "message chain")) << joinProblems(r);
  auto a = openSquish(iBase, BaseOpenMode::kExisting);
  ASSERT_TRUE(a);
  EXPECT_TRUE(matches(*a, 3, sample(3), iUids[2]));  // reached through the index
  // A signature broken in one frame: that message fails, the others read.
  patch32(iBase + ".sqd", frameOf(3), 0x12345678);
  // The area was opened before this damage and still notices it, because the frame is read and
  // checked when the message is opened.
  EXPECT_EQ(test::openMessageFailure(*a, MsgOpenMode::kRead, 3, iBase), Status::Code::kCorrupt);
  EXPECT_TRUE(matches(*a, 4, sample(4), iUids[3]));
  EXPECT_TRUE(names(report(), "signature"));
}

TEST_F(SquishDamage, IndexRecordPastTheEndIsNamed) {
  // Byte 12 is the frame offset in the second index record. The frame itself is intact, but the
  // area goes by the index and so cannot reach it.
  patch32(iBase + ".sqi", 12, 0x00FFFFF0);
  BaseReport r = report();
  EXPECT_TRUE(names(r, "past the end")) << joinProblems(r);
  auto a = openSquish(iBase, BaseOpenMode::kExisting);
  ASSERT_TRUE(a);
  EXPECT_EQ(test::openMessageFailure(*a, MsgOpenMode::kRead, 2, iBase), Status::Code::kCorrupt);
  EXPECT_TRUE(matches(*a, 1, sample(1), iUids[0]));
}

TEST_F(SquishDamage, WrongCountIsNamed) {
  // The two counts in the header are changed together, so the header agrees with itself and only
  // the index, with its four records, speaks against it. This is reported as a problem; the far
  // larger count in the header test below is refused outright.
  patch32(iBase + ".sqd", 4, 3);
  patch32(iBase + ".sqd", 8, 3);
  BaseReport r = report();
  EXPECT_TRUE(names(r, "counts 3")) << joinProblems(r);
}

TEST_F(SquishDamage, LoopsAndBadFreeChainsEnd) {
  // Frame 3 now links back to frame 2, so following the links goes 2, 3, 2 without end unless the
  // check notices where it has been.
  patch32(iBase + ".sqd", frameOf(3) + 4, frameOf(2));
  BaseReport r = report();
  EXPECT_TRUE(names(r, "loops")) << joinProblems(r);
  // Offset 112 of the header is the first free frame, the one SetUp made by deleting the fifth
  // message.
  uint32_t freeFrame = read32(iBase + ".sqd", 112);
  ASSERT_NE(freeFrame, 0u);
  patch32(iBase + ".sqd", freeFrame + 24, 0);  // a "free" frame of type 0
  EXPECT_TRUE(names(report(), "not free"));
  // A writer does not take that frame.
  auto a = openSquish(iBase, BaseOpenMode::kExisting);
  ASSERT_NE(store(*a, sample(8)), 0u);
}

TEST_F(SquishDamage, DamagedBaseHeaderIsRefused) {
  // One header field each, with a piece of the error text that must name it.
  struct Case {
    uint64_t offset;
    uint32_t value;
    const char* word;
  } cases[] = {
      {0, 0x00000010, "header length"},
      {120, 0x00FFFFFF, "past the end of the file"},
      {104, 0x00FFFFFF, "first frame"},
      {4, 77, "count"},
  };
  std::string good = fileBytes(iBase + ".sqd");
  for (const Case& c : cases) {
    // Each case starts from the good file again; otherwise an earlier fault would answer for a
    // later one.
    ASSERT_TRUE(writeFileAtomically(iBase + ".sqd", good));
    patch32(iBase + ".sqd", c.offset, c.value);
    BaseReport r;
    Status s = checkSquishBase(iBase, &r);
    EXPECT_EQ(s.code(), Status::Code::kCorrupt) << s.message();
    EXPECT_NE(s.message().find(c.word), std::string::npos) << s.message();
    // The message must begin with the path of the base.
    EXPECT_EQ(s.message().rfind(iBase + ": ", 0), 0u) << s.message();
    // Opening, summarising and packing must refuse the same header the check refuses; a pack that
    // went ahead would rewrite the base from wrong values.
    EXPECT_EQ(openFailure(iBase, BaseOpenMode::kExisting, BaseType::kSquish), Status::Code::kCorrupt);
    SquishInfo info;
    EXPECT_EQ(squishInfo(iBase, &info).code(), Status::Code::kCorrupt);
    EXPECT_EQ(packSquishBase(iBase).code(), Status::Code::kCorrupt);
  }
  // Shorter than the 256 bytes of a base header, so there is not even a whole header to judge.
  ASSERT_TRUE(writeFileAtomically(iBase + ".sqd", std::string(100, '\0')));
  EXPECT_EQ(openFailure(iBase, BaseOpenMode::kExisting, BaseType::kSquish), Status::Code::kCorrupt);
  BaseReport r;
  Status missing = checkSquishBase(iDir / "missing", &r);
  EXPECT_EQ(missing.code(), Status::Code::kNotFound);
  EXPECT_NE(missing.message().find(iDir / "missing"), std::string::npos) << missing.message();
}

// A deleter killed while the index moved down, the move stopping inside a
// record at a page boundary: check and readers see it as the next writer
// will finish it, and the next lock finishes it.
TEST(Squish, AnInterruptedDeletionIsFinished) {
  // Record 320, counted from 0, is being removed. At 320 * 12 nothing has moved yet. 4094 and 4096
  // stop 2 and 4 bytes into record 341, which starts at 4092; at 4096 its frame offset is new and
  // its unique id old. At 4788 every record has moved and only the surplus last one is left to
  // cut.
  for (uint32_t stop : {320u * 12, 4094u, 4096u, 400u * 12 - 12}) {
    SCOPED_TRACE("move stopped at byte " + std::to_string(stop));
    TempDir dir;
    std::string base = dir / "torn";
    std::vector<uint32_t> uids;
    {
      auto a = openSquish(base, BaseOpenMode::kCreate);
      ASSERT_TRUE(a);
      for (uint32_t k = 1; k <= 400; ++k) uids.push_back(store(*a, sample(k, 20)));
    }
    std::string idx = fileBytes(base + ".sqi");
    ASSERT_EQ(idx.size(), 400u * 12);
    // Frame offset in record n, counted from 0, out of the saved copy, so it stays right after the
    // index on disk is replaced.
    auto rec = [&](size_t n) { return getLe32(reinterpret_cast<const uint8_t*>(idx.data()) + n * 12); };
    // The finished index without record 320. The line below takes its first stop bytes and the old
    // index from there on, which keeps the full old length of 4800 bytes.
    std::string moved = idx.substr(0, 320 * 12) + idx.substr(321 * 12);
    std::string disk = moved.substr(0, stop) + idx.substr(stop);
    // The note a deletion leaves while it is under way. It holds the id, frame and place of the
    // message, the frames on either side of it, the old count and the old base header. The place
    // counts from 0, so 320 is message 321.
    SqJournal j;
    j.iKind = SqJournalKind::kDelete;
    j.iUid = uids[320];
    j.iFrame = rec(320);
    j.iPos = 320;
    j.iPrev = rec(319);
    j.iNext = rec(321);
    j.iOldCount = 400;
    std::string header = fileBytes(base + ".sqd").substr(0, 256);
    std::memcpy(j.iHeader, header.data(), 256);
    ASSERT_TRUE(writeFileAtomically(base + ".sqi", disk));
    ASSERT_TRUE(writeFileAtomically(base + ".sqj", encodeJournal(j)));

    BaseReport r;
    ASSERT_TRUE(checkSquishBase(base, &r).isOk());
    EXPECT_TRUE(r.problems.empty()) << joinProblems(r);
    // An unfinished deletion is not a problem but a note, since the journal says how it ends.
    ASSERT_FALSE(r.notes.empty());
    EXPECT_NE(r.notes[0].find("deletion of unique id " + std::to_string(uids[320])), std::string::npos) << r.notes[0];

    auto a = openSquish(base, BaseOpenMode::kExisting);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->numMessages(), 399u);
    uids.erase(uids.begin() + 320);
    for (uint32_t n = 1; n <= 399; ++n) {
      // Bodies were made from keys 1 to 400. Up to message 320 number and key agree; message 321
      // is now the one made from key 322.
      uint32_t key = n <= 320 ? n : n + 1;
      ASSERT_TRUE(matches(*a, n, sample(key, 20), uids[n - 1])) << n;
    }
    EXPECT_EQ(fileBytes(base + ".sqi"), disk);  // reading changes nothing
    // The journal must still be there as well: reading has no lock under which it could finish the
    // work.
    EXPECT_EQ(Env::get().fileSize(base + ".sqj"), long(encodeJournal(j).size()));
    ASSERT_TRUE(a->lock());
    a->unlock();
    EXPECT_EQ(a->numMessages(), 399u);
    a.reset();
    std::string why;
    EXPECT_TRUE(clean(base, &why)) << why;
    SquishInfo info;
    ASSERT_TRUE(squishInfo(base, &info).isOk());
    // Finishing includes handing the frame of the deleted message to the free chain, and not just
    // closing the gap in the index.
    EXPECT_EQ(info.freeFrames, 1u);
    EXPECT_EQ(info.numMessages, 399u);
    EXPECT_EQ(Env::get().fileSize(base + ".sqi"), 399 * 12);
    SqJournal none;
    EXPECT_FALSE(readJournalFile(base + ".sqj", &none));  // the note is cleared
  }
}

TEST(SquishPack, ShrinksAndKeepsEveryMessage) {
  TempDir dir;
  std::string base = dir / "pack";
  auto a = openSquish(base, BaseOpenMode::kCreate);
  ASSERT_TRUE(a);
  std::vector<std::pair<uint32_t, uint32_t>> model;
  for (uint32_t k = 1; k <= 300; ++k) model.push_back({store(*a, sample(k)), k});
  // Reply links between survivors must survive too.
  auto m = test::openMessage(*a, MsgOpenMode::kRead, 1);
  MsgHeader h;
  test::readCount(*m, &h, 0, 0, nullptr, 0, nullptr);
  // Message 298 survives the deletions below, because 298 % 3 is 1, so this link still leads to a
  // message after packing.
  h.iReplies[0] = model[297].first;
  ASSERT_TRUE(m->write(false, &h, nullptr, 0, 0, 0, nullptr));
  m.reset();
  // Runs from the end down so that number and unique id agree for each message not yet looked at;
  // going up, the first deletion would shift the rest. Numbers 1, 4, 7 up to 298 stay, which is
  // 100 messages.
  for (uint32_t n = 300; n >= 2; --n) {
    if (n % 3 == 1) continue;
    ASSERT_TRUE(a->killMessage(n));
    model.erase(model.begin() + (n - 1));
  }
  ASSERT_TRUE(a->setHighWater(50));
  uint32_t mark = a->msgnToUid(50);
  // The fiftieth survivor is 3 * 49 + 1 = 148.
  ASSERT_EQ(mark, 148u);
  // Packing needs the base to itself, so the area is closed first; the end of this test shows the
  // refusal.
  a.reset();
  int64_t before = Env::get().fileSize(base + ".sqd");
  ASSERT_TRUE(packSquishBase(base).isOk());
  EXPECT_LT(Env::get().fileSize(base + ".sqd"), before / 2);
  EXPECT_FALSE(Env::get().exists(base + ".sqd.bak"));
  EXPECT_FALSE(Env::get().exists(base + ".sqi.bak"));
  std::string why;
  EXPECT_TRUE(clean(base, &why)) << why;
  SquishInfo info;
  ASSERT_TRUE(squishInfo(base, &info).isOk());
  EXPECT_EQ(info.freeFrames, 0u);
  // The next id stays 301 although the highest id left is 298. Counting on from the survivors
  // would give out 299 and 300 again, which belonged to deleted messages.
  EXPECT_EQ(info.nextUid, 301u);
  a = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_EQ(a->numMessages(), model.size());
  EXPECT_EQ(a->highWater(), 50u);
  // Packing moves frames but keeps unique ids, so number 50 and its id still belong together, and
  // the mark with them.
  EXPECT_EQ(a->msgnToUid(50), mark);
  for (size_t i = 0; i < model.size(); ++i) {
    Sample s = sample(model[i].second);
    if (i == 0) s.hdr = h;
    ASSERT_TRUE(matches(*a, uint32_t(i + 1), s, model[i].first)) << i;
  }
  // Packing refuses while another program holds the lock.
  ASSERT_TRUE(a->lock());
  // The lock of an area in this same process is enough to make packing give up with kBusy.
  Status busy = packSquishBase(base);
  EXPECT_EQ(busy.code(), Status::Code::kBusy);
  EXPECT_NE(busy.message().find("locked"), std::string::npos) << busy.message();
}

}  // namespace
}  // namespace qv
