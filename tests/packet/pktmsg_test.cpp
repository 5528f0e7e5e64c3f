// Reading and writing packed messages.
#include "packet/pktmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msgbase/ctrlinfo.h"
#include "packet/msgdate.h"
#include "pktbuild.h"
#include "testutil.h"

namespace qv {
namespace {

using test::RawMessage;
using test::TempDir;

const NetAddr kOrig(2, 240, 5, 0), kDest(2, 241, 1, 0);

std::string header() { return test::packetHeaderBytes(kOrig, kDest, "pw"); }

// Reads every message of a packet; the results in order, the last one the
// result that ended the reading.
struct ReadAll {
  std::vector<int> results;
  std::vector<std::string> bodies;
  std::string console;
  uint64_t lastEnd = 0;
};

ReadAll readAll(const std::string& path) {
  ReadAll r;
  PacketFile p;
  if (!p.openForReading(path)) return r;
  PackedMessage m;
  testing::internal::CaptureStdout();
  for (;;) {
    int rc = readPackedMessage(p, m);
    r.results.push_back(rc);
    if (rc != 1) break;
    r.bodies.push_back(m.body);
  }
  std::fflush(stdout);
  r.console = testing::internal::GetCapturedStdout();
  r.lastEnd = p.lastMessageEnd();
  return r;
}

TEST(ReadPackedMessage, HeaderAndTerminatorOnlyIsEmpty) {
  TempDir dir;
  test::writeBytes(dir / "e.pkt", header() + test::terminator());
  ReadAll r = readAll(dir / "e.pkt");
  EXPECT_EQ(r.results, std::vector<int>{0});
}

TEST(ReadPackedMessage, ReadsFieldsOfAnEchomail) {
  TempDir dir;
  RawMessage raw;
  raw.attr = 0x0101;
  raw.cost = 77;
  raw.to = "All";
  raw.subject = "Re: test";
  raw.text = "AREA:TEST.ECHO\r\1MSGID: 2:240/5 1a2b\r\1PID: X\rHello\rWorld\r * Origin: here (2:240/5)\r"
             "SEEN-BY: 240/5 6\r\1PATH: 240/5\r";
  test::writeBytes(dir / "a.pkt", header() + raw.bytes() + test::terminator());
  PacketFile p;
  ASSERT_TRUE(p.openForReading(dir / "a.pkt"));
  PackedMessage m(889106607);
  PackedDateTime arrived = m.header.iDateArrived;
  ASSERT_EQ(readPackedMessage(p, m), 1);
  EXPECT_STREQ(m.header.iTo, "All");
  EXPECT_STREQ(m.header.iFrom, "Joe Sysop");
  EXPECT_STREQ(m.header.iSubject, "Re: test");
  EXPECT_EQ(m.header.iAttr, 0x0101u);
  EXPECT_EQ(m.cost, 77);
  EXPECT_EQ(m.header.iOrig, (RawAddr{2, 240, 5, 0}));
  EXPECT_EQ(m.header.iDest, (RawAddr{2, 241, 1, 0}));
  EXPECT_EQ(std::string(m.header.iDateText), "05 Mar 98  14:03:27");
  EXPECT_EQ(m.header.iDateWritten.iDate, (18 << 9) | (3 << 5) | 5);
  EXPECT_EQ(m.header.iDateArrived, arrived);
  EXPECT_EQ(m.header.iReplyTo, 0u);
  EXPECT_EQ(m.header.iUmsgId, 0u);
  EXPECT_EQ(m.areaTag, "TEST.ECHO");
  EXPECT_EQ(m.controlInfo, "\1AREA:TEST.ECHO\1MSGID: 2:240/5 1a2b\1PID: X");
  EXPECT_EQ(m.body, "Hello\rWorld\r * Origin: here (2:240/5)");
  EXPECT_EQ(m.seenBy.count(), 2u);
  EXPECT_EQ(m.pathList.count(), 1u);
  EXPECT_TRUE(m.seenByTextStale);
  EXPECT_TRUE(m.packetControlTextStale);
  EXPECT_EQ(readPackedMessage(p, m), 0);
}

TEST(ReadPackedMessage, EmptyAreaTagIsNetmail) {
  TempDir dir;
  RawMessage raw;
  raw.text = "AREA:\r\1FMPT 3\rHi\r";
  test::writeBytes(dir / "a.pkt", header() + raw.bytes() + test::terminator());
  PacketFile p;
  ASSERT_TRUE(p.openForReading(dir / "a.pkt"));
  PackedMessage m;
  ASSERT_EQ(readPackedMessage(p, m), 1);
  EXPECT_EQ(m.areaTag, "");
  EXPECT_EQ(m.body, "Hi\r");
}

TEST(ReadPackedMessage, NetmailZonesAndPointsFromHeaderAndControlLines) {
  TempDir dir;
  RawMessage raw;
  raw.text = "\1INTL 3:241/1 1:240/5\r\1FMPT 7\r\1TOPT 4\rHi\r";
  RawMessage plain;  // no lines: zones of the packet header, points 0
  test::writeBytes(dir / "a.pkt", header() + raw.bytes() + plain.bytes() + test::terminator());
  PacketFile p;
  ASSERT_TRUE(p.openForReading(dir / "a.pkt"));
  PackedMessage m;
  ASSERT_EQ(readPackedMessage(p, m), 1);
  EXPECT_EQ(m.header.iOrig, (RawAddr{1, 240, 5, 7}));
  EXPECT_EQ(m.header.iDest, (RawAddr{3, 241, 1, 4}));
  ASSERT_EQ(readPackedMessage(p, m), 1);
  EXPECT_EQ(m.header.iOrig, (RawAddr{2, 240, 5, 0}));
  EXPECT_EQ(m.header.iDest, (RawAddr{2, 241, 1, 0}));
}

TEST(ReadPackedMessage, OverLongNamesAndSubject) {
  TempDir dir;
  RawMessage raw;
  raw.to = std::string(36, 'T') + "WXYZ";  // 40 characters
  raw.from = "Joe";
  raw.subject = std::string(80, 'S');
  test::writeBytes(dir / "a.pkt", header() + raw.bytes() + test::terminator());
  PacketFile p;
  ASSERT_TRUE(p.openForReading(dir / "a.pkt"));
  PackedMessage m;
  testing::internal::CaptureStdout();
  int rc = readPackedMessage(p, m);
  std::fflush(stdout);
  std::string console = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 1);
  // The addressee is cut to its field; the sender begins with the rest.
  EXPECT_EQ(std::string(m.header.iTo), std::string(35, 'T'));
  EXPECT_EQ(std::string(m.header.iFrom), "WXYZ");
  // What was the sender is read as the subject, the subject as text.
  EXPECT_EQ(std::string(m.header.iSubject), "Joe");
  EXPECT_EQ(console, "ToName länger als erlaubt.\n");
  EXPECT_EQ(readPackedMessage(p, m), -1);  // the rest makes no message

  RawMessage longFrom;
  longFrom.from = std::string(50, 'F');
  RawMessage longSubject;
  longSubject.subject = std::string(72, 'S');
  test::writeBytes(dir / "b.pkt", header() + longFrom.bytes() + test::terminator());
  EXPECT_NE(readAll(dir / "b.pkt").console.find("FromName länger als erlaubt.\n"), std::string::npos);
  test::writeBytes(dir / "c.pkt", header() + longSubject.bytes() + test::terminator());
  ReadAll c = readAll(dir / "c.pkt");
  EXPECT_EQ(c.console, "Subject länger als erlaubt.\n");
  // 71 characters fit exactly.
  RawMessage fits;
  fits.to = std::string(35, 'T');
  fits.subject = std::string(71, 'S');
  test::writeBytes(dir / "d.pkt", header() + fits.bytes() + test::terminator());
  ReadAll d = readAll(dir / "d.pkt");
  EXPECT_EQ(d.console, "");
  EXPECT_EQ(d.results, (std::vector<int>{1, 0}));
}

TEST(ReadPackedMessage, LongTextArrivesWhole) {
  TempDir dir;
  RawMessage raw;
  std::string text;
  for (int i = 0; text.size() < 5000; ++i) text += "Line " + std::to_string(i) + " of a long text\r";
  raw.text = text;
  test::writeBytes(dir / "a.pkt", header() + raw.bytes() + raw.bytes() + test::terminator());
  ReadAll r = readAll(dir / "a.pkt");
  ASSERT_EQ(r.results, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(r.bodies[0], text);
  EXPECT_EQ(r.bodies[1], text);
}

TEST(ReadPackedMessage, DamagedPackets) {
  TempDir dir;
  RawMessage a, b;
  a.text = "First\r";
  b.text = "Second text\r";
  std::string good = header() + a.bytes();
  std::string whole = good + b.bytes();
  size_t bStart = good.size();
  struct {
    const char* name;
    std::string bytes;
    std::vector<int> want;
  } cases[] = {
      {"terminated", whole + test::terminator(), {1, 1, 0}},
      // No terminator, but the file ends where a type word would start.
      {"no terminator", whole, {1, 1, 0}},
      {"one byte of a type word", whole + std::string(1, '\0'), {1, 1, -1}},
      {"cut inside a message header", whole.substr(0, bStart + 20), {1, -1}},
      {"cut inside the addressee", whole.substr(0, bStart + 34 + 3), {1, -1}},
      {"cut inside the sender", whole.substr(0, bStart + 34 + 9 + 3), {1, -1}},
      {"cut inside the subject", whole.substr(0, bStart + 34 + 9 + 10 + 2), {1, -1}},
      {"cut inside the text", whole.substr(0, whole.size() - 3), {1, -1}},
      {"cut before the text's NUL", whole.substr(0, whole.size() - 1), {1, -1}},
      {"wrong type word", good + std::string("\3\0", 2) + b.bytes().substr(2) + test::terminator(), {1, -1}},
      {"type word 0x0200", good + std::string("\0\2", 2) + test::terminator(), {1, -1}},
      {"type word 0 ends early", good + test::terminator() + b.bytes(), {1, 0}},
  };
  for (auto& c : cases) {
    test::writeBytes(dir / "d.pkt", c.bytes);
    ReadAll r = readAll(dir / "d.pkt");
    EXPECT_EQ(r.results, c.want) << c.name;
    EXPECT_EQ(r.bodies.size() >= 1 ? r.bodies[0] : "", "First\r") << c.name;
    // The end of the last whole message is known for reports and repairs.
    if (c.want.size() == 2) {
      EXPECT_EQ(r.lastEnd, good.size()) << c.name;
    }
  }
}

TEST(ReadPackedMessage, ReadingAfterEndOrOnAClosedPacketGivesZero) {
  PacketFile p;
  PackedMessage m;
  EXPECT_EQ(readPackedMessage(p, m), 0);
}

PackedMessage netmail() {
  PackedMessage m(889106607);
  m.header.setFrom("Joe Sysop");
  m.header.setTo("Ann User");
  m.header.setSubject("A subject of some length");
  m.header.iAttr = kAttrPrivate | kAttrCrash | kAttrLocal | kAttrFileRequest;
  m.header.iOrig = RawAddr{1, 240, 5, 7};
  m.header.iDest = RawAddr{3, 241, 1, 4};
  m.cost = 123;
  m.controlInfo = "\1INTL 3:241/1 1:240/5\1FMPT 7\1TOPT 4\1MSGID: 1:240/5.7 12345678";
  m.body = "Hello Ann,\r\rthis is a test.\r\r-- Joe\r";
  return m;
}

TEST(WritePackedMessage, NetmailReadsBackTheSame) {
  TempDir dir;
  std::string path = dir / "out.pkt";
  PackedMessage sent = netmail();
  {
    PacketFile w;
    w.newHeader();
    w.setOrigin(NetAddr(1, 240, 5, 0));
    w.setDestination(NetAddr(3, 241, 1, 0));
    ASSERT_TRUE(w.openForWriting(path));
    ASSERT_TRUE(writePackedMessage(w, sent));
    ASSERT_TRUE(w.close());
  }
  PacketFile r;
  ASSERT_TRUE(r.openForReading(path));
  PackedMessage got;
  ASSERT_EQ(readPackedMessage(r, got), 1);
  EXPECT_STREQ(got.header.iFrom, sent.header.iFrom);
  EXPECT_STREQ(got.header.iTo, sent.header.iTo);
  EXPECT_STREQ(got.header.iSubject, sent.header.iSubject);
  EXPECT_EQ(got.header.iAttr, sent.header.iAttr);
  EXPECT_EQ(got.cost, sent.cost);
  EXPECT_EQ(std::memcmp(got.header.iDateText, sent.header.iDateText, kDateTextSize), 0);
  EXPECT_EQ(got.header.iDateWritten, sent.header.iDateWritten);
  EXPECT_EQ(got.body, sent.body);
  EXPECT_EQ(got.controlInfo, sent.controlInfo);
  EXPECT_EQ(got.areaTag, "");
  EXPECT_EQ(got.header.iOrig, sent.header.iOrig);
  EXPECT_EQ(got.header.iDest, sent.header.iDest);
  EXPECT_EQ(got.seenBy.count(), 0u);
  EXPECT_EQ(readPackedMessage(r, got), 0);
}

TEST(WritePackedMessage, LayoutOfTheBytes) {
  TempDir dir;
  std::string path = dir / "out.pkt";
  PackedMessage m(889106607);
  m.header.setFrom("F");
  m.header.setTo("T");
  m.header.setSubject("S");
  m.header.iAttr = 0x00030181;  // the base's own bits do not travel
  m.header.iOrig = RawAddr{2, 240, 5, 3};
  m.header.iDest = RawAddr{2, 241, 1, 0};
  m.cost = 0x0102;
  m.areaTag = "A.B";
  addAreaLine(m);
  addControlLine(m, "MSGID: 2:240/5.3 1");
  m.body = "Text\r * Origin: o (2:240/5.3)";
  addSeenBy(m, NetAddr(2, 240, 5, 0));
  addPath(m, NetAddr(2, 240, 5, 0));
  PacketFile w;
  w.newHeader();
  ASSERT_TRUE(w.openForWriting(path));
  ASSERT_TRUE(writePackedMessage(w, m));
  ASSERT_TRUE(w.close());
  std::string bytes = test::readBytes(path);
  RawMessage want;
  want.origNode = 5;
  want.destNode = 1;
  want.origNet = 240;
  want.destNet = 241;
  want.attr = 0x0181;
  want.cost = 0x0102;
  want.date = std::string(m.header.iDateText, kDateTextSize);
  want.to = "T";
  want.from = "F";
  want.subject = "S";
  want.text = "AREA:A.B\r\1MSGID: 2:240/5.3 1\rText\r * Origin: o (2:240/5.3)\rSEEN-BY: 240/5\r\1PATH: 240/5 \r";
  EXPECT_EQ(bytes.substr(58), want.bytes() + test::terminator());
}

TEST(WritePackedMessage, NoCrIsGainedPerHop) {
  // A message passed on unchanged leaves exactly as it came, hop after hop.
  TempDir dir;
  RawMessage netmailRaw, echoRaw, bare;
  netmailRaw.text = "\1INTL 2:241/1 2:240/5\r\1MSGID: 2:240/5 1\rHi\r\1Via 2:240/5 @20260101.000000\r";
  echoRaw.text = "AREA:X\r\1MSGID: 2:240/5 2\rHi\r * Origin: o (2:240/5)\rSEEN-BY: 240/5 6 241/1\r\1PATH: 240/5 \r";
  bare.text = "No line end at all";
  std::string in = header() + netmailRaw.bytes() + echoRaw.bytes() + bare.bytes() + test::terminator();
  std::string path = dir / "hop0.pkt";
  test::writeBytes(path, in);
  for (int hop = 1; hop <= 3; ++hop) {
    std::string next = dir / ("hop" + std::to_string(hop) + ".pkt");
    PacketFile r, w;
    ASSERT_TRUE(r.openForReading(path));
    w.newHeader();
    ASSERT_TRUE(w.openForWriting(next));
    w.header() = r.header();
    PackedMessage m;
    while (readPackedMessage(r, m) == 1) ASSERT_TRUE(writePackedMessage(w, m));
    ASSERT_TRUE(w.close());
    std::string out = test::readBytes(next);
    EXPECT_EQ(out.substr(58, netmailRaw.bytes().size() + echoRaw.bytes().size()),
              netmailRaw.bytes() + echoRaw.bytes()) << hop;
    // The text without a line end gains the one CR it lacked, once.
    RawMessage bareOut = bare;
    bareOut.text += "\r";
    EXPECT_EQ(out.substr(58 + netmailRaw.bytes().size() + echoRaw.bytes().size()),
              bareOut.bytes() + test::terminator()) << hop;
    path = next;
  }
}

TEST(PackedMessage, NewMessageIsDatedAndOtherwiseZero) {
  std::time_t t = 889106607;
  PackedMessage m(t);
  MsgHeader want;
  stampNewMessage(&want, t);
  uint8_t a[kMsgHeaderSize], b[kMsgHeaderSize];
  m.header.encode(a);
  want.encode(b);
  EXPECT_EQ(std::memcmp(a, b, kMsgHeaderSize), 0);
  EXPECT_EQ(m.cost, 0);
  EXPECT_TRUE(m.areaTag.empty() && m.controlInfo.empty() && m.body.empty());
  EXPECT_TRUE(m.seenByTextStale && m.packetControlTextStale);
}

}  // namespace
}  // namespace qv
