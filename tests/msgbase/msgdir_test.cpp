// The *.MSG base: the fixture areas written by another library, round trips
// of every stored field, high-water marks, several handles, deleting,
// exclusive creation and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bases.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgdir.h"
#include "msgbase/msgfile.h"
#include "common/tempdir.h"
#include "platform/env.h"
#include "support/byteorder.h"

namespace qv {
namespace {

using test::openFailure;
using test::openMsg;

// Fixes the directory name's prefix, so the test fixture below can hold one as a plain member
// without an initializer.
class TempDir : public test::TempDir {
 public:
  TempDir() : test::TempDir("qv-msgdir") {}
};

// The macro and "/msg" are joined by the preprocessor as adjacent literals, so QV_FIXTURE_DIR must
// be defined as a quoted string and not as a variable.
std::string fixture(const std::string& name) { return joinPath(QV_FIXTURE_DIR "/msg", name); }

// Uses EXPECT because a function that returns a value cannot contain ASSERT. If the read fails the
// test is marked failed but goes on with whatever arrived in s, so a caller that indexes the
// result checks its size first.
std::string fileBytes(const std::string& path) {
  std::string s;
  EXPECT_TRUE(readWholeFile(path, &s)) << path;
  return s;
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper and not the
// calling test, which goes on with the failure recorded. An existing file of that name is replaced
// completely.
void putFile(const std::string& path, const std::string& bytes) {
  auto f = Env::get().open(path, OpenMode::kTruncate);
  ASSERT_TRUE(f) << path;
  ASSERT_TRUE(f->write(bytes.data(), bytes.size()));
  ASSERT_TRUE(f->close());
}

// A 16-bit field of a stored header.
uint16_t word(const std::string& bytes, size_t at) {
  // A position beyond the end gives 0 and no out-of-range read, so a missing field looks the same
  // as a stored 0. Tests that expect 0 should check the size as well.
  return at + 2 <= bytes.size() ? getLe16(reinterpret_cast<const uint8_t*>(bytes.data()) + at) : 0;
}
void setWord(std::string* bytes, size_t at, uint16_t v) {
  ASSERT_LE(at + 2, bytes->size());
  putLe16(reinterpret_cast<uint8_t*>(bytes->data()) + at, v);
}

// A copy of a fixture area that a test may change.
std::string copyArea(const TempDir& t, const std::string& name) {
  std::string dir = t / name;
  EXPECT_TRUE(Env::get().makeDirs(dir));
  // Copies file by file through Env, names unchanged, since the file number in the name is the
  // message's unique id. The checked-in fixture is only read, which lets tests delete and rewrite
  // in the copy.
  for (const std::string& f : Env::get().findFiles(fixture(name), "*"))
    putFile(joinPath(dir, f), fileBytes(joinPath(fixture(name), f)));
  return dir;
}

// One message as read back: control is the run of control lines without their carriage returns,
// text is the body, and uid is the number in the file name.
struct Msg {
  MsgHeader header;
  std::string control, text;
  uint32_t uid = 0;
};

// Reads message n completely; false when it does not open.
bool readMsg(MsgArea& area, long n, Msg* out) {
  auto h = test::openMessage(area, MsgOpenMode::kRead, n);
  if (!h) return false;
  uint32_t tl = h->textLength(), cl = h->controlLength();
  std::vector<char> text(tl + 1, 'x'), ctl(cl + 1, 'x');
  long got = test::readCount(*h, &out->header, 0, tl + 1, text.data(), cl + 1, ctl.data());
  EXPECT_EQ(got, static_cast<long>(tl));
  out->text.assign(text.data(), tl);
  out->control.assign(ctl.data(), cl);
  EXPECT_EQ(text[tl], 0);
  EXPECT_EQ(ctl[cl], 0);
  out->uid = h->uid();
  EXPECT_EQ(h->number(), static_cast<uint32_t>(area.currentMessage()));
  return true;
}

// The packed dates match the text: 0x5865 is year 44 after 1980, month 3, day 5, and 0x706D is
// 14:03 with 13 two-second steps, so 14:03:26. The arrival time 0x7073 has 19 steps, 14:03:38,
// which keeps the two fields distinguishable when they are compared.
MsgHeader makeHeader(const char* from, const char* to, const char* subject) {
  MsgHeader h;
  h.setFrom(from);
  h.setTo(to);
  h.setSubject(subject);
  h.setDateText("05 Mar 24  14:03:26");
  h.iDateWritten = {0x5865, 0x706D};
  h.iDateArrived = {0x5865, 0x7073};
  return h;
}

// Writes one message in a single piece; its unique id, 0 on failure.
uint32_t post(MsgArea& area, const MsgHeader& h, const std::string& text, const std::string& control = "") {
  auto m = test::openMessage(area, MsgOpenMode::kCreate, 0);
  if (!m) return 0;
  if (!m->write(false, &h, text.data(), static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size()),
                static_cast<uint32_t>(control.size()), control.data()))
    return 0;
  uint32_t uid = m->uid();
  return m->close() ? uid : 0;
}

// gtest builds a new object for each test, so each gets its own directory and its own
// startup/shutdown pair. Areas and messages are locals of the test bodies and are gone before
// TearDown runs. The 2 given to startup returns below as the zone of addresses read from an echo
// area.
class MsgDirTest : public ::testing::Test {
 protected:
  void SetUp() override { startup(2); }
  void TearDown() override { shutdown(); }
  TempDir iTmp;
};

TEST_F(MsgDirTest, NetFixtureReadsAsWritten) {
  auto area = openMsg(fixture("net"), BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->numMessages(), 3u);
  EXPECT_EQ(area->highWater(), 0u);
  EXPECT_EQ(area->msgnToUid(1), 1u);
  EXPECT_EQ(area->msgnToUid(2), 2u);
  EXPECT_EQ(area->msgnToUid(3), 4u);
  EXPECT_EQ(area->msgnToUid(4), 0u);
  EXPECT_EQ(area->uidToMsgn(4), 3u);
  EXPECT_EQ(area->uidToMsgn(3), 0u);

  struct Want {
    const char *from, *to, *subject, *date;
    RawAddr orig, dest;
    PackedDateTime stamp;
    uint32_t attr, replyTo, reply;
    const char *control, *body;
  } want[] = {
      {"Anna Local", "Bert Remote", "Netmail test", "10 Mar 24  08:00:00", {2, 240, 5, 0}, {2, 241, 1, 3},
       {0x586A, 0x4000}, 0x0181, 0, 2,
       "\x01TOPT 3\x01INTL 2:241/1 2:240/5\x01MSGID: 2:240/5 2c3d4e5f\x01PID: TestEd 1.0",
       "Hi Bert,\r\rthis is a netmail to your point.\r\rAnna\r"},
      {"Bert Remote", "Anna Local", "Re: Netmail test", "10 Mar 24  09:30:00", {2, 241, 1, 3}, {2, 240, 5, 0},
       {0x586A, 0x4BC0}, 0x0005, 1, 0,
       "\x01" "FMPT 3\x01INTL 2:240/5 2:241/1\x01MSGID: 2:241/1.3 3d4e5f60\x01REPLY: 2:240/5 2c3d4e5f",
       "Hi Anna,\r\rreceived.\r\rBert\r"},
      {"Zed Zoner", "Anna Local", "From zone 1", "11 Mar 24  07:20:00", {1, 105, 42, 0}, {2, 240, 5, 0},
       {0x586B, 0x3A80}, 0x0021, 0, 0,
       "\x01INTL 2:240/5 1:105/42\x01MSGID: 1:105/42 0badcafe\x01PID: Other 2.0", "Greetings from zone 1.\r"},
  };
  uint32_t uids[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    Msg m;
    ASSERT_TRUE(readMsg(*area, i + 1, &m));
    const Want& w = want[i];
    EXPECT_STREQ(m.header.iFrom, w.from);
    EXPECT_STREQ(m.header.iTo, w.to);
    EXPECT_STREQ(m.header.iSubject, w.subject);
    EXPECT_EQ(std::string(m.header.iDateText, strnlen(m.header.iDateText, 20)), w.date);
    EXPECT_EQ(m.header.iOrig, w.orig);
    EXPECT_EQ(m.header.iDest, w.dest);
    EXPECT_EQ(m.header.iDateWritten, w.stamp);
    EXPECT_EQ(m.header.iDateArrived, w.stamp);
    EXPECT_EQ(m.header.iAttr, w.attr);
    EXPECT_EQ(m.header.iReplyTo, w.replyTo);
    EXPECT_EQ(m.header.iReplies[0], w.reply);
    EXPECT_EQ(m.header.iUmsgId, 0u);
    EXPECT_EQ(m.control, w.control);
    EXPECT_EQ(m.text, w.body);
    EXPECT_EQ(m.uid, uids[i]);
  }
  // Lengths count to the first NUL: the control strings of the fixture.
  auto h = test::openMessage(*area, MsgOpenMode::kRead, 1);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->controlLength(), 68u);
  EXPECT_EQ(area->currentMessage(), 1u);
}

TEST_F(MsgDirTest, EchoFixtureKeepsItsMarkOutOfTheNumbering) {
  auto area = openMsg(fixture("echo"), BaseOpenMode::kExisting, kEchoArea);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->numMessages(), 2u);
  EXPECT_EQ(area->msgnToUid(1), 2u);
  EXPECT_EQ(area->msgnToUid(2), 3u);
  EXPECT_EQ(area->uidToMsgn(1), 0u);
  EXPECT_EQ(area->highWater(), 1u);  // file 2 is message 1

  Msg m;
  ASSERT_TRUE(readMsg(*area, 1, &m));
  EXPECT_STREQ(m.header.iFrom, "Anna Local");
  EXPECT_STREQ(m.header.iTo, "All");
  EXPECT_STREQ(m.header.iSubject, "First test");
  EXPECT_EQ(m.header.iAttr, 0x0100u);
  EXPECT_EQ(m.header.iDateWritten, (PackedDateTime{0x5865, 0x706D}));
  EXPECT_EQ(m.header.iDateArrived, (PackedDateTime{0x5865, 0x7073}));
  EXPECT_EQ(m.control, "\x01MSGID: 2:240/5 1a2b3c4d\x01PID: TestEd 1.0");
  EXPECT_EQ(m.text,
            "Hello, all.\r\r--- TestEd 1.0\r * Origin: Test Station (2:240/5)\rSEEN-BY: 240/5 6 241/1\r"
            "\x01PATH: 240/5\r");
  ASSERT_TRUE(readMsg(*area, kMsgNext, &m));
  EXPECT_EQ(m.uid, 3u);
  EXPECT_EQ(m.control, "\x01MSGID: 2:241/1.3 5e6f7a8b\x01REPLY: 2:240/5 1a2b3c4d");
  EXPECT_EQ(m.header.iOrig, (RawAddr{2, 241, 1, 0}));
  EXPECT_EQ(m.header.iDest, (RawAddr{2, 240, 5, 0}));
  EXPECT_EQ(m.header.iAttr, 0u);
  EXPECT_EQ(test::openMessageFailure(*area, MsgOpenMode::kRead, kMsgNext, fixture("echo")), Status::Code::kNotFound);
  EXPECT_EQ(test::openMessageFailure(*area, MsgOpenMode::kRead, 3, fixture("echo")), Status::Code::kNotFound);

  // Opened as a netmail area, 1.msg is simply the first message.
  auto net = openMsg(fixture("echo"), BaseOpenMode::kExisting);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->numMessages(), 3u);
  EXPECT_EQ(net->highWater(), 0u);
  ASSERT_TRUE(readMsg(*net, 1, &m));
  EXPECT_STREQ(m.header.iFrom, msgdir::kHighWaterName);
  EXPECT_EQ(m.header.iReplyTo, 2u);
}

TEST_F(MsgDirTest, NetmailRoundTripOfEveryStoredField) {
  auto area = openMsg(iTmp / "a/b/net", BaseOpenMode::kCreateIfMissing);
  ASSERT_TRUE(area);  // missing directories made on the way
  MsgHeader h = makeHeader("Sender Name", "Addressee Name", "A subject of some length");
  h.iOrig = {1, 105, 42, 7};
  h.iDest = {2, 241, 1, 3};
  h.iAttr = kAttrPrivate | kAttrKillSent | kAttrLocal | kAttrScanned | kAttrUidValid;
  h.iReplyTo = 17;
  h.iReplies[0] = 0xFFFFFFFF;
  h.iReplies[1] = 23;
  h.iUmsgId = 99;
  h.iUnused = 5;
  std::string control = "\x01MSGID: 1:105/42.7 12345678\x01PID: Test";
  std::string part1 = "First line\r", part2 = "Second line\r";

  auto m = test::openMessage(*area, MsgOpenMode::kCreate, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->uid(), 0u);  // fixed at the first write
  ASSERT_TRUE(m->write(false, &h, part1.data(), part1.size(), part1.size() + part2.size(), control.size() + 1,
                       control.c_str()));
  EXPECT_EQ(m->uid(), 1u);
  EXPECT_EQ(m->number(), 1u);
  EXPECT_EQ(area->currentMessage(), 1u);
  h.iReplies[2] = 31;  // changed between the pieces; the append stores it
  ASSERT_TRUE(m->write(true, &h, part2.data(), part2.size(), 0, 0, nullptr));
  std::string more = "x";
  EXPECT_FALSE(m->write(true, &h, more.data(), 1, 0, 0, nullptr));  // beyond the declared length
  ASSERT_TRUE(m->close());
  m.reset();

  std::string bytes = fileBytes(iTmp / "a/b/net/1.msg");
  ASSERT_GE(bytes.size(), 190u);
  EXPECT_EQ(bytes.substr(190), "\x01INTL 2:241/1 1:105/42\r\x01" "FMPT 7\r\x01TOPT 3\r\x01MSGID: 1:105/42.7 12345678\r"
                               "\x01PID: Test\rFirst line\rSecond line\r" + std::string(1, '\0'));
  EXPECT_EQ(std::vector<std::string>{"1.msg"}, Env::get().findFiles(iTmp / "a/b/net", "*"));  // no temporaries left

  auto again = openMsg(iTmp / "a/b/net", BaseOpenMode::kExisting);
  ASSERT_TRUE(again);
  Msg r;
  ASSERT_TRUE(readMsg(*again, 1, &r));
  EXPECT_STREQ(r.header.iFrom, h.iFrom);
  EXPECT_STREQ(r.header.iTo, h.iTo);
  EXPECT_STREQ(r.header.iSubject, h.iSubject);
  EXPECT_EQ(0, std::memcmp(r.header.iDateText, h.iDateText, 20));
  EXPECT_EQ(r.header.iOrig, h.iOrig);
  EXPECT_EQ(r.header.iDest, h.iDest);
  EXPECT_EQ(r.header.iDateWritten, h.iDateWritten);
  EXPECT_EQ(r.header.iDateArrived, h.iDateArrived);
  EXPECT_EQ(r.header.iAttr, kAttrPrivate | kAttrKillSent | kAttrLocal);  // 16 bits stored
  EXPECT_EQ(r.header.iReplyTo, 17u);
  EXPECT_EQ(r.header.iReplies[0], 23u);  // the one link the format holds
  EXPECT_EQ(r.header.iReplies[1], 0u);
  EXPECT_EQ(r.header.iUmsgId, 0u);
  EXPECT_EQ(r.header.iUnused, 0u);
  EXPECT_EQ(r.control, "\x01INTL 2:241/1 1:105/42\x01" "FMPT 7\x01TOPT 3" + control);
  EXPECT_EQ(r.text, part1 + part2);
  EXPECT_EQ(r.uid, 1u);

  // Partial reads: an offset into the text, buffers smaller than the parts.
  auto p = test::openMessage(*again, MsgOpenMode::kRead, 1);
  ASSERT_TRUE(p);
  char small[4] = {'#', '#', '#', '#'};
  char ctl[3] = {'#', '#', '#'};
  EXPECT_EQ(test::readCount(*p, nullptr, 6, 3, small, 2, ctl), 3);
  EXPECT_EQ(std::string(small, 4), "lin#");
  EXPECT_EQ(std::string(ctl, 3), "\x01I#");
  EXPECT_EQ(test::readCount(*p, nullptr, 1000, 3, small, 0, nullptr), 0);
}

TEST_F(MsgDirTest, ZonesAndPointsMakeNoLinesInEchoAreasOrWhenPresent) {
  auto echo = openMsg(iTmp / "echo", BaseOpenMode::kCreate, kEchoArea);
  ASSERT_TRUE(echo);
  MsgHeader h = makeHeader("A", "B", "C");
  h.iOrig = {1, 105, 42, 7};
  h.iDest = {2, 241, 1, 3};
  ASSERT_EQ(post(*echo, h, "Body\r", "\x01MSGID: x 1"), 2u);  // 1.msg stays free for the mark
  EXPECT_EQ(fileBytes(iTmp / "echo/2.msg").substr(190), std::string("\x01MSGID: x 1\rBody\r") + '\0');
  Msg r;
  ASSERT_TRUE(readMsg(*echo, 1, &r));
  EXPECT_EQ(r.header.iOrig, (RawAddr{2, 105, 42, 0}));  // the default zone, no point
  EXPECT_EQ(echo->highWater(), 0u);

  auto net = openMsg(iTmp / "net", BaseOpenMode::kCreate);
  ASSERT_TRUE(net);
  h.iOrig = {2, 240, 5, 0};
  h.iDest = {2, 241, 1, 0};
  ASSERT_EQ(post(*net, h, "Same zone\r"), 1u);
  EXPECT_EQ(fileBytes(iTmp / "net/1.msg").substr(190), std::string("Same zone\r") + '\0');
  h.iDest = {3, 241, 1, 4};
  ASSERT_EQ(post(*net, h, "Own lines\r", "\x01INTL 3:241/1 2:240/5\x01TOPT 4"), 2u);
  EXPECT_EQ(fileBytes(iTmp / "net/2.msg").substr(190), std::string("\x01INTL 3:241/1 2:240/5\r\x01TOPT 4\rOwn lines\r") + '\0');
}

TEST_F(MsgDirTest, HeaderRewriteAndAppendsKeepWhatTheyShould) {
  std::string dir = copyArea(iTmp, "net");
  auto area = openMsg(dir, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  std::string before = fileBytes(dir + "/2.msg");
  Msg m;
  ASSERT_TRUE(readMsg(*area, 2, &m));
  auto h = test::openMessage(*area, MsgOpenMode::kRead, 2);
  ASSERT_TRUE(h);
  MsgHeader hdr = m.header;
  hdr.iAttr |= kAttrSent | kAttrScanned;
  hdr.iReplies[0] = 4;
  ASSERT_TRUE(h->write(false, &hdr, nullptr, 0, 0, 0, nullptr));  // the header only
  ASSERT_TRUE(h->close());
  std::string after = fileBytes(dir + "/2.msg");
  EXPECT_EQ(after.substr(190, 108), before.substr(190));  // text and control unchanged
  EXPECT_EQ(after.size(), before.size() + 1);             // and now with its NUL
  EXPECT_EQ(after.substr(0, 186), before.substr(0, 186));
  EXPECT_EQ(word(after, 186), 0x000D);  // 0x0005 | Sent
  EXPECT_EQ(word(after, 188), 4);
  Msg r;
  ASSERT_TRUE(readMsg(*area, 2, &r));
  EXPECT_EQ(r.control, m.control);
  EXPECT_EQ(r.text, m.text);
  EXPECT_EQ(r.header.iOrig, m.header.iOrig);

  // An append with control length 0 keeps the control; a new piece of text
  // beyond what was declared is refused, the file staying as it was.
  auto n = test::openMessage(*area, MsgOpenMode::kCreate, 0);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->write(true, &hdr, "x", 1, 1, 0, nullptr));  // nothing begun yet
  EXPECT_FALSE(n->write(false, &hdr, "toolong", 7, 3, 0, nullptr));
  ASSERT_TRUE(n->write(false, &hdr, "ab", 2, 4, 8, "\x01PID: Z"));
  EXPECT_EQ(n->uid(), 5u);
  ASSERT_TRUE(n->write(true, &hdr, "cd", 2, 0, 0, nullptr));
  EXPECT_FALSE(n->write(true, &hdr, "e", 1, 0, 0, nullptr));
  ASSERT_TRUE(n->close());
  ASSERT_TRUE(readMsg(*area, 4, &r));
  EXPECT_EQ(r.control.substr(r.control.size() - 7), "\x01PID: Z");
  EXPECT_EQ(r.text, "abcd");
}

TEST_F(MsgDirTest, HighWaterMarksNeverRunAheadAndAreWrittenWhenSet) {
  std::string dir = iTmp / "echo";
  auto area = openMsg(dir, BaseOpenMode::kCreate, kEchoArea);
  ASSERT_TRUE(area);
  MsgHeader h = makeHeader("A", "All", "S");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(post(*area, h, "T\r"), static_cast<uint32_t>(i + 2));
  ASSERT_TRUE(area->setHighWater(2));  // file 3
  {
    auto other = openMsg(dir, BaseOpenMode::kExisting, kEchoArea);  // at once on disk
    ASSERT_TRUE(other);
    EXPECT_EQ(other->highWater(), 2u);
    EXPECT_EQ(other->numMessages(), 4u);
  }
  std::string rec = fileBytes(dir + "/1.msg");
  ASSERT_GE(rec.size(), 190u);
  EXPECT_EQ(std::string(rec.data()), msgdir::kHighWaterName);
  EXPECT_EQ(word(rec, 184), 3);         // a file number
  ASSERT_TRUE(area->setHighWater(99));  // not past the last message
  EXPECT_EQ(area->highWater(), 4u);
  EXPECT_EQ(word(fileBytes(dir + "/1.msg"), 184), 5);
  ASSERT_TRUE(area->setHighWater(3));  // file 4
  ASSERT_TRUE(area->killMessage(1));   // file 2: the mark stays on file 4
  EXPECT_EQ(area->highWater(), 2u);
  ASSERT_TRUE(area->killMessage(2));  // file 4 itself: its predecessor
  EXPECT_EQ(area->highWater(), 1u);
  ASSERT_TRUE(area->setHighWater(0));
  EXPECT_EQ(area->highWater(), 0u);
  EXPECT_EQ(area->numMessages(), 2u);  // the record is never a message
  EXPECT_EQ(post(*area, h, "T\r"), 6u);

  BaseReport report;
  ASSERT_TRUE(checkMsgBase(dir, true, &report).isOk());
  EXPECT_TRUE(report.problems.empty()) << report.problems[0];
}

TEST_F(MsgDirTest, RealFirstMessagesAreNeverOverwrittenByAMark) {
  // A netmail area: the mark stays in memory and 1.msg is untouched.
  std::string net = copyArea(iTmp, "net");
  std::string first = fileBytes(net + "/1.msg");
  {
    auto area = openMsg(net, BaseOpenMode::kExisting);
    ASSERT_TRUE(area);
    EXPECT_TRUE(area->setHighWater(2));
    EXPECT_EQ(area->highWater(), 2u);
  }
  EXPECT_EQ(fileBytes(net + "/1.msg"), first);

  // An echo area whose 1.msg another program wrote as a real message: it
  // stays a message, and no mark can be stored.
  auto area = openMsg(net, BaseOpenMode::kExisting, kEchoArea);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->numMessages(), 3u);
  EXPECT_EQ(area->msgnToUid(1), 1u);
  EXPECT_EQ(area->highWater(), 0u);
  EXPECT_FALSE(area->setHighWater(2));
  EXPECT_EQ(area->highWater(), 0u);
  EXPECT_EQ(fileBytes(net + "/1.msg"), first);
  BaseReport report;
  ASSERT_TRUE(checkMsgBase(net, true, &report).isOk());
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_NE(report.problems[0].find("1.msg"), std::string::npos);
  MsgDirInfo info;
  ASSERT_TRUE(msgDirInfo(net, true, &info).isOk());
  EXPECT_TRUE(info.markBlocked);
}

TEST_F(MsgDirTest, SeveralHandlesEachWriteTheirOwnMessage) {
  std::string dir = copyArea(iTmp, "echo");
  auto area = openMsg(dir, BaseOpenMode::kExisting, kEchoArea);
  ASSERT_TRUE(area);
  auto parent = test::openMessage(*area, MsgOpenMode::kRead, 1);  // a reply's parent stays open
  ASSERT_TRUE(parent);
  auto a = test::openMessage(*area, MsgOpenMode::kCreate, 0);
  auto b = test::openMessage(*area, MsgOpenMode::kCreate, 0);
  ASSERT_TRUE(a && b);
  MsgHeader ha = makeHeader("A", "All", "from a"), hb = makeHeader("B", "All", "from b");
  ASSERT_TRUE(b->write(false, &hb, "b1", 2, 4, 0, nullptr));
  ASSERT_TRUE(a->write(false, &ha, "a1", 2, 4, 0, nullptr));
  EXPECT_EQ(b->uid(), 4u);
  EXPECT_EQ(a->uid(), 5u);
  EXPECT_EQ(area->currentMessage(), 4u);  // the one just created
  ASSERT_TRUE(b->write(true, &hb, "b2", 2, 0, 0, nullptr));
  ASSERT_TRUE(a->write(true, &ha, "a2", 2, 0, 0, nullptr));
  MsgHeader hp;
  ASSERT_EQ(test::readCount(*parent, &hp, 0, 0, nullptr, 0, nullptr), 0);
  hp.iReplies[0] = a->uid();
  ASSERT_TRUE(parent->write(false, &hp, nullptr, 0, 0, 0, nullptr));
  EXPECT_EQ(parent->number(), 1u);
  EXPECT_EQ(b->number(), 3u);
  ASSERT_TRUE(a->close() && b->close() && parent->close());

  Msg r;
  ASSERT_TRUE(readMsg(*area, 3, &r));
  EXPECT_STREQ(r.header.iSubject, "from b");
  EXPECT_EQ(r.text, "b1b2");
  ASSERT_TRUE(readMsg(*area, 4, &r));
  EXPECT_STREQ(r.header.iSubject, "from a");
  EXPECT_EQ(r.text, "a1a2");
  ASSERT_TRUE(readMsg(*area, 1, &r));
  EXPECT_EQ(r.header.iReplies[0], 5u);
  EXPECT_EQ(r.text.substr(0, 11), "Hello, all.");
}

TEST_F(MsgDirTest, DeletingTheCurrentMessageVisitsEveryMessageOnce) {
  std::string dir = iTmp / "net";
  auto area = openMsg(dir, BaseOpenMode::kCreate);
  ASSERT_TRUE(area);
  for (int i = 0; i < 6; ++i) {
    MsgHeader h = makeHeader("A", "B", std::to_string(i + 1).c_str());
    ASSERT_EQ(post(*area, h, "x"), static_cast<uint32_t>(i + 1));
  }
  // Delete the even subjects while walking.
  std::vector<std::string> seen;
  auto m = test::openMessage(*area, MsgOpenMode::kRead, 1);
  while (m) {
    MsgHeader h;
    test::readCount(*m, &h, 0, 0, nullptr, 0, nullptr);
    seen.push_back(h.iSubject);
    uint32_t n = area->currentMessage();
    m.reset();
    if (std::stoi(h.iSubject) % 2 == 0) {
      ASSERT_TRUE(area->killMessage(n));
      EXPECT_EQ(area->currentMessage(), n - 1);
    }
    m = test::openMessage(*area, MsgOpenMode::kRead, kMsgNext);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(area->numMessages(), 3u);
  EXPECT_EQ(area->msgnToUid(3), 5u);
  EXPECT_FALSE(area->killMessage(4));
  EXPECT_FALSE(area->killMessage(0));
  // A gap stays; the next message goes above the highest number.
  ASSERT_TRUE(area->killMessage(2));
  EXPECT_EQ(post(*area, makeHeader("A", "B", "7"), "x"), 6u);
  EXPECT_EQ(Env::get().findFiles(dir, "*"), (std::vector<std::string>{"1.msg", "5.msg", "6.msg"}));
  ASSERT_TRUE(area->killMessage(3));  // the highest: its number is free again
  EXPECT_EQ(post(*area, makeHeader("A", "B", "8"), "x"), 6u);
  // Opening 0 resets the current message; -1 and -2 are the current and the previous.
  EXPECT_EQ(test::openMessageFailure(*area, MsgOpenMode::kRead, 0, dir), Status::Code::kNotFound);
  EXPECT_EQ(area->currentMessage(), 0u);
  ASSERT_TRUE(test::openMessage(*area, MsgOpenMode::kRead, 3));
  auto prev = test::openMessage(*area, MsgOpenMode::kRead, -2);
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->uid(), 5u);
}

TEST_F(MsgDirTest, NamesCaseShortFilesAndOtherWriters) {
  std::string dir = iTmp / "net";
  ASSERT_TRUE(Env::get().makeDirs(dir));
  std::string good = fileBytes(fixture("net/4.msg"));
  putFile(dir + "/3.MSG", good);           // copied from DOS
  putFile(dir + "/7.msg", good);
  putFile(dir + "/7.MsG", good.substr(0, 200));  // the lower-case one wins
  putFile(dir + "/12abc.msg", good);       // not a message name
  putFile(dir + "/012.msg", good);
  putFile(dir + "/9.msg", good.substr(0, 100));  // being written by someone: not a message
  putFile(dir + "/lastread", std::string(4, '\0'));
  auto area = openMsg(dir, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->numMessages(), 2u);
  EXPECT_EQ(area->msgnToUid(1), 3u);
  EXPECT_EQ(area->msgnToUid(2), 7u);
  Msg r;
  ASSERT_TRUE(readMsg(*area, 2, &r));
  EXPECT_EQ(r.text, "Greetings from zone 1.\r");

  // A new message never takes the short file's number, nor one another
  // program took after our look at the directory.
  putFile(dir + "/10.msg", good);
  EXPECT_EQ(post(*area, makeHeader("A", "B", "new"), "x"), 11u);
  EXPECT_EQ(fileBytes(dir + "/9.msg"), good.substr(0, 100));
  EXPECT_EQ(fileBytes(dir + "/10.msg"), good);
  EXPECT_EQ(area->numMessages(), 4u);  // 10.msg seen on the way
  EXPECT_EQ(fileBytes(dir + "/lastread"), std::string(4, '\0'));

  // A header rewrite on 3.MSG goes to that file.
  auto h = test::openMessage(*area, MsgOpenMode::kRead, 1);
  ASSERT_TRUE(h);
  MsgHeader hdr;
  test::readCount(*h, &hdr, 0, 0, nullptr, 0, nullptr);
  hdr.setSubject("changed");
  ASSERT_TRUE(h->write(false, &hdr, nullptr, 0, 0, 0, nullptr));
  EXPECT_FALSE(Env::get().exists(dir + "/3.msg") && Env::get().fileSize(dir + "/3.msg") > 0 &&
               !Env::get().exists(dir + "/3.MSG"));
  ASSERT_TRUE(readMsg(*area, 1, &r));
  EXPECT_STREQ(r.header.iSubject, "changed");
}

// Two writers with their own view of the directory (as two programs have):
// a number the other took is never written over.
TEST_F(MsgDirTest, TwoWritersOfOneAreaNeverShareANumber) {
  std::string dir = iTmp / "echo";
  auto a = openMsg(dir, BaseOpenMode::kCreate, kEchoArea);
  auto b = openMsg(dir, BaseOpenMode::kExisting, kEchoArea);
  ASSERT_TRUE(a && b);
  std::vector<uint32_t> uids;
  for (int i = 0; i < 200; ++i) {
    MsgArea& w = i % 2 ? *b : *a;
    std::string text = "writer " + std::to_string(i % 2) + " message " + std::to_string(i) + "\r";
    uint32_t uid = post(w, makeHeader("W", "All", std::to_string(i).c_str()), text);
    ASSERT_NE(uid, 0u) << i;
    uids.push_back(uid);
  }
  std::vector<uint32_t> sorted = uids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  auto reader = openMsg(dir, BaseOpenMode::kExisting, kEchoArea);
  ASSERT_EQ(reader->numMessages(), 200u);
  for (int i = 0; i < 200; ++i) {
    Msg r;
    ASSERT_TRUE(readMsg(*reader, reader->uidToMsgn(uids[i]), &r));
    EXPECT_STREQ(r.header.iSubject, std::to_string(i).c_str());
    EXPECT_EQ(r.text, "writer " + std::to_string(i % 2) + " message " + std::to_string(i) + "\r");
  }
}

TEST_F(MsgDirTest, AHandleWhoseMessageWasDeletedDoesNotWriteOverItsSuccessor) {
  std::string dir = iTmp / "net";
  auto area = openMsg(dir, BaseOpenMode::kCreate);
  ASSERT_TRUE(area);
  MsgHeader h = makeHeader("A", "B", "first");
  auto m = test::openMessage(*area, MsgOpenMode::kCreate, 0);
  ASSERT_TRUE(m->write(false, &h, "ab", 2, 4, 0, nullptr));
  // Another program deletes it and writes its own message under the number.
  ASSERT_TRUE(Env::get().remove(dir + "/1.msg"));
  putFile(dir + "/1.msg", fileBytes(fixture("net/4.msg")));
  EXPECT_FALSE(m->write(true, &h, "cd", 2, 0, 0, nullptr));
  EXPECT_FALSE(m->write(false, &h, nullptr, 0, 0, 0, nullptr));
  EXPECT_EQ(fileBytes(dir + "/1.msg"), fileBytes(fixture("net/4.msg")));
  EXPECT_EQ(Env::get().findFiles(dir, "*"), std::vector<std::string>{"1.msg"});
}

TEST_F(MsgDirTest, OpeningAndCreatingBases) {
  using Code = Status::Code;
  EXPECT_EQ(openFailure(iTmp / "missing", BaseOpenMode::kExisting, BaseType::kMsg), Code::kNotFound);
  EXPECT_FALSE(Env::get().exists(iTmp / "missing"));
  EXPECT_EQ(openFailure(iTmp / "x", BaseOpenMode::kExisting, static_cast<BaseType>(7)), Code::kInvalid);
  putFile(iTmp / "plainfile", "x");
  EXPECT_EQ(openFailure(iTmp / "plainfile", BaseOpenMode::kCreateIfMissing, BaseType::kMsg), Code::kIoError);
  EXPECT_EQ(openFailure("", BaseOpenMode::kCreateIfMissing, BaseType::kMsg), Code::kInvalid);
  std::string net = copyArea(iTmp, "net");
  EXPECT_EQ(openFailure(net, BaseOpenMode::kCreate, BaseType::kMsg), Code::kExists);  // holds messages already
  EXPECT_TRUE(openMsg(net + "/", BaseOpenMode::kCreateIfMissing));
  ASSERT_TRUE(Env::get().makeDirs(iTmp / "empty"));
  EXPECT_TRUE(openMsg(iTmp / "empty", BaseOpenMode::kCreate));
  auto area = openMsg(iTmp / "new/deep/area", BaseOpenMode::kCreate, kEchoArea);
  ASSERT_TRUE(area);
  EXPECT_TRUE(Env::get().isDirectory(iTmp / "new/deep/area"));
  EXPECT_EQ(area->numMessages(), 0u);
  EXPECT_TRUE(area->lock());  // nothing to lock, and it nests
  EXPECT_TRUE(area->lock());
  area->unlock();
  area->unlock();
  area->unlock();
  const std::string made = iTmp / "new/deep/area";
  EXPECT_EQ(test::openMessageFailure(*area, MsgOpenMode::kRead, 1, made), Code::kNotFound);
  EXPECT_EQ(test::openMessageFailure(*area, MsgOpenMode::kRead, kMsgNext, made), Code::kNotFound);
  EXPECT_EQ(test::openMessageFailure(*area, MsgOpenMode::kCreate, 3, made), Code::kInvalid);
  ASSERT_TRUE(area->close());
  EXPECT_EQ(test::openMessageFailure(*area, MsgOpenMode::kCreate, 0, made), Code::kInvalid);
}

TEST_F(MsgDirTest, DamagedFilesAreSkippedOrRefusedCleanly) {
  std::string dir = iTmp / "bad";
  ASSERT_TRUE(Env::get().makeDirs(dir));
  std::string hdr(190, '\xff');  // no NUL anywhere, dates nonsense
  putFile(dir + "/1.msg", hdr + "\x01" + std::string(50, 'K'));  // a control line without an end
  putFile(dir + "/2.msg", hdr + "\r\n\r\n\x01\x01\r" + std::string(3, '\0') + "hidden");
  putFile(dir + "/3.msg", std::string(190, '\0'));
  putFile(dir + "/4.msg", "tiny");
  auto area = openMsg(dir, BaseOpenMode::kExisting, kEchoArea);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->numMessages(), 3u);  // 1.msg is no record here but a message; 4.msg is none
  for (uint32_t n = 1; n <= area->numMessages(); ++n) {
    Msg r;
    ASSERT_TRUE(readMsg(*area, n, &r));
    EXPECT_LE(std::strlen(r.header.iFrom), 35u);
    EXPECT_EQ(r.text.find('\0'), std::string::npos);
  }
  Msg r;
  ASSERT_TRUE(readMsg(*area, 2, &r));
  EXPECT_EQ(r.control, std::string("\x01\x01", 2));
  EXPECT_EQ(r.text, "hidden");  // a text runs past its NULs
  // Files that vanished after the look at the directory: a walk goes on
  // past them, a plain number does not open.
  ASSERT_TRUE(Env::get().remove(dir + "/2.msg"));
  ASSERT_TRUE(test::openMessage(*area, MsgOpenMode::kRead, 1));
  auto next = test::openMessage(*area, MsgOpenMode::kRead, kMsgNext);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->uid(), 3u);
  EXPECT_EQ(next->number(), 2u);
  ASSERT_TRUE(Env::get().remove(dir + "/3.msg"));
  EXPECT_EQ(test::openMessageFailure(*area, MsgOpenMode::kRead, 2, dir), Status::Code::kNotFound);
  EXPECT_EQ(area->numMessages(), 1u);
  EXPECT_FALSE(area->setHighWater(1));  // 1.msg is a message here

  BaseReport report;
  ASSERT_TRUE(checkMsgBase(dir, true, &report).isOk());
  std::string all;
  for (auto& p : report.problems) all += p + "\n";
  EXPECT_NE(all.find("4.msg: shorter"), std::string::npos) << all;
  EXPECT_NE(all.find("1.msg: a real message"), std::string::npos) << all;
  EXPECT_NE(all.find("sender field has no terminating NUL"), std::string::npos) << all;
  Status none = checkMsgBase(iTmp / "none", false, &report);
  EXPECT_EQ(none.code(), Status::Code::kNotFound);
  EXPECT_NE(none.message().find(iTmp / "none"), std::string::npos) << none.message();
  MsgDirInfo info;
  EXPECT_EQ(msgDirInfo(iTmp / "none", false, &info).code(), Status::Code::kNotFound);
}

// The fixtures must pass without a problem, as a check that complains about sound areas is of no
// use. Two faults are then planted in a copy, and exactly these two must be named.
TEST_F(MsgDirTest, CheckPassesOnFixturesAndNamesFaults) {
  for (auto [name, echo] : {std::pair{"net", false}, std::pair{"echo", true}}) {
    BaseReport report;
    ASSERT_TRUE(checkMsgBase(fixture(name), echo, &report).isOk());
    EXPECT_TRUE(report.problems.empty()) << name << ": " << report.problems[0];
  }
  MsgDirInfo info;
  ASSERT_TRUE(msgDirInfo(fixture("echo"), true, &info).isOk());
  EXPECT_EQ(info.numMessages, 2u);
  EXPECT_EQ(info.highestMessage, 3u);
  // The same mark in both numberings: message 1 is file 2. highestMessage is a file number too,
  // and nextUid is one above it.
  EXPECT_EQ(info.highWater, 1u);
  EXPECT_EQ(info.highWaterFile, 2u);
  EXPECT_EQ(info.nextUid, 4u);
  ASSERT_TRUE(msgDirInfo(fixture("net"), false, &info).isOk());
  EXPECT_EQ(info.numMessages, 3u);
  EXPECT_EQ(info.highestMessage, 4u);
  EXPECT_EQ(info.nextUid, 5u);

  std::string dir = copyArea(iTmp, "echo");
  std::string rec = fileBytes(dir + "/1.msg");
  // Position 184 is the reply-to word, where the record keeps the mark. The highest file is 3, so
  // 9 points at nothing.
  setWord(&rec, 184, 9);  // a mark past every message
  putFile(dir + "/1.msg", rec);
  // Needs a file system that distinguishes case; elsewhere this would rewrite 2.msg and hide
  // nothing.
  putFile(dir + "/2.MSG", fileBytes(dir + "/2.msg"));
  BaseReport report;
  ASSERT_TRUE(checkMsgBase(dir, true, &report).isOk());
  ASSERT_EQ(report.problems.size(), 2u);
  EXPECT_NE(report.problems[0].find("2.MSG: hidden"), std::string::npos) << report.problems[0];
  EXPECT_NE(report.problems[1].find("high-water mark 9"), std::string::npos) << report.problems[1];
}

// Where a writer left no date in the stored date fields (the FTS-0001
// variant keeps zones and points there), date written comes from the date
// text, read as a packet's is; a text that is no date leaves it 0, and check
// notes it.
TEST_F(MsgDirTest, DateTextStandsInWhereTheStoredDatesAreNone) {
  struct {
    const char* text;
    PackedDateTime want;
  } cases[] = {
      {"05 Mar 98  14:03:27", {0x2465, 0x706D}},
      {"05 Mrz 98  14:03:27", {0x2425, 0x706D}},  // an unknown month reads as January
      {"Thu 05 Mar 98 14:03", {0x2465, 0x7060}},
      {"03/05/98 14:03:27", {0x2465, 0x706D}},
      {"05 Mar 2026 14:03:27", {0x5C65, 0x706D}},
      {"45 Mar 98  14:03:27", {0, 0}},  // no day of a month
      {"05 Mar 98  25:03:27", {0, 0}},
      {"yesterday", {0, 0}},
      {"", {0, 0}},
  };
  std::string dir = iTmp / "dates";
  ASSERT_TRUE(Env::get().makeDirs(dir));
  uint32_t file = 1;
  for (const auto& c : cases) {
    std::string hdr(190, '\0');
    hdr.replace(0, 1, "A");
    hdr.replace(36, 1, "B");
    hdr.replace(72, 1, "S");
    hdr.replace(144, std::strlen(c.text), c.text);
    putFile(dir + "/" + std::to_string(file++) + ".msg", hdr + "text\r");
  }
  auto area = openMsg(dir, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  ASSERT_EQ(area->numMessages(), std::size(cases));
  for (uint32_t n = 1; n <= std::size(cases); ++n) {
    Msg m;
    ASSERT_TRUE(readMsg(*area, n, &m));
    EXPECT_EQ(m.header.iDateWritten, cases[n - 1].want) << cases[n - 1].text;
    EXPECT_EQ(m.header.iDateArrived, (PackedDateTime{})) << cases[n - 1].text;
    // The text itself stays as it was, an empty one too.
    EXPECT_EQ(std::string(m.header.iDateText, strnlen(m.header.iDateText, 20)), cases[n - 1].text);
  }
  BaseReport report;
  ASSERT_TRUE(checkMsgBase(dir, false, &report).isOk());
  std::string notes;
  for (const std::string& s : report.notes) notes += s + "\n";
  for (uint32_t n = 1; n <= std::size(cases); ++n) {
    std::string line = std::to_string(n) + ".msg: neither the date written nor the date text is a valid date";
    EXPECT_EQ(notes.find(line) != std::string::npos, cases[n - 1].want == PackedDateTime{}) << line << "\n" << notes;
  }
}

// A host whose writes fail: nothing half-written stays behind.
class FailingWrites : public EnvWrapper {
 public:
  // Wraps the real host and replaces just the two renames. Files can still be opened and written,
  // so the failure comes at the step where a finished temporary should take its final name.
  FailingWrites() : EnvWrapper(Env::host()) {}
  bool renameNoReplace(const std::string&, const std::string&) override { return false; }
  bool rename(const std::string&, const std::string&) override { return false; }
};

TEST_F(MsgDirTest, FailedWritesLeaveNothingBehind) {
  std::string dir = copyArea(iTmp, "net");
  auto area = openMsg(dir, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  auto before = Env::get().findFiles(dir, "*");
  std::string second = fileBytes(dir + "/2.msg");
  {
    FailingWrites failing;
    ScopedEnv scoped(failing);
    MsgHeader h = makeHeader("A", "B", "C");
    EXPECT_EQ(post(*area, h, "text"), 0u);
    auto m = test::openMessage(*area, MsgOpenMode::kRead, 2);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->write(false, &h, nullptr, 0, 0, 0, nullptr));
  }
  EXPECT_EQ(Env::get().findFiles(dir, "*"), before);
  EXPECT_EQ(fileBytes(dir + "/2.msg"), second);
  EXPECT_EQ(area->numMessages(), 3u);
}

// Held, as a toss holds its writes, an area takes off again at a cut back
// what it stored since the last mark, so that the packets kept for the next
// run are not stored twice. Its numbers are not given out again, the
// high-water record stays as it is, and a message another program rewrote
// meanwhile stays.
TEST_F(MsgDirTest, ACutBackTakesOffWhatWasStoredSinceTheLastMark) {
  std::string dir = iTmp / "echo";
  auto area = openMsg(dir, BaseOpenMode::kCreate, kEchoArea);
  ASSERT_TRUE(area);
  MsgHeader h = makeHeader("A", "All", "S");
  ASSERT_EQ(post(*area, h, "before\r"), 2u);
  ASSERT_EQ(post(*area, h, "before\r"), 3u);
  ASSERT_TRUE(area->setHighWater(2));  // file 3
  const std::string mark = fileBytes(dir + "/1.msg");
  ASSERT_TRUE(area->setBuffered(true, 0).isOk());
  ASSERT_EQ(post(*area, h, "marked\r"), 4u);
  ASSERT_TRUE(area->flush().isOk());
  ASSERT_EQ(post(*area, h, "held\r"), 5u);
  {
    // Stored in pieces, as a toss appends the SEEN-BY lines.
    auto m = test::openMessage(*area, MsgOpenMode::kCreate, 0);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->write(false, &h, "one\r", 4, 8, 0, nullptr));
    ASSERT_TRUE(m->write(true, &h, "two\r", 4, 8, 0, nullptr));
    ASSERT_EQ(m->uid(), 6u);
    ASSERT_TRUE(m->close());
  }
  ASSERT_EQ(post(*area, h, "rewritten\r"), 7u);
  putFile(dir + "/7.msg", fileBytes(dir + "/4.msg"));  // an editor's change
  area->cutBack();
  EXPECT_FALSE(Env::get().exists(dir + "/5.msg"));
  EXPECT_FALSE(Env::get().exists(dir + "/6.msg"));
  EXPECT_TRUE(Env::get().exists(dir + "/7.msg")) << "another program's message";
  EXPECT_EQ(area->numMessages(), 4u);
  EXPECT_EQ(fileBytes(dir + "/1.msg"), mark);
  EXPECT_EQ(area->highWater(), 2u);
  {
    auto other = openMsg(dir, BaseOpenMode::kExisting, kEchoArea);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->numMessages(), 4u);
  }
  // What comes after the cut is stored above it; a mark then holds it.
  EXPECT_EQ(post(*area, h, "after\r"), 8u);
  area->markWritten();
  area->cutBack();
  EXPECT_TRUE(Env::get().exists(dir + "/8.msg"));
  // Not held, nothing is taken off.
  ASSERT_TRUE(area->setBuffered(false, 0).isOk());
  EXPECT_EQ(post(*area, h, "plain\r"), 9u);
  area->cutBack();
  EXPECT_TRUE(Env::get().exists(dir + "/9.msg"));
  BaseReport report;
  ASSERT_TRUE(checkMsgBase(dir, true, &report).isOk());
  EXPECT_TRUE(report.problems.empty()) << report.problems[0];
}

}  // namespace
}  // namespace qv
