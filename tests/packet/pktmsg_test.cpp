// Reading and writing packed messages.
#include "packet/pktmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "msgbase/ctrlinfo.h"
#include "msgbase/msgdate.h"
#include "pktbuild.h"
#include "testutil.h"

namespace qv {

// Tests readPackedMessage and writePackedMessage on real files in a temporary directory. The read
// tests join header(), RawMessage::bytes() and the terminator, whole or damaged, and check fields,
// outcomes, and where and why the reading stopped. The write tests send messages through a
// PacketFile and compare the bytes or the message read back. The last tests look at a new and a
// moved PackedMessage. PrintTo stands outside the unnamed namespace so that GoogleTest finds it
// and shows outcomes as words.
void PrintTo(ReadOutcome o, std::ostream* os) {
  *os << (o == ReadOutcome::kMessage ? "message" : o == ReadOutcome::kEnd ? "end" : "garbled");
}

namespace {

using test::RawMessage;
using test::TempDir;

constexpr ReadOutcome kM = ReadOutcome::kMessage, kE = ReadOutcome::kEnd, kG = ReadOutcome::kGarbled;

// A raw message has no zone field, so one without an INTL line gets zone 2 from these addresses in
// the packet header.
const NetAddr kOrig(2, 240, 5, 0), kDest(2, 241, 1, 0);

std::string header() { return test::packetHeaderBytes(kOrig, kDest, "pw"); }

// Reads every message of a packet; the outcomes in order, the last one the
// outcome that ended the reading, which is also in stop.
struct ReadAll {
  std::vector<ReadOutcome> results;
  // One entry for each kMessage in results; the outcome that ended the reading has none.
  std::vector<std::string> bodies;
  // What the reader printed to stdout, such as its warnings about over-long fields.
  std::string console;
  ReadResult stop;
  // Offset just past the last whole message, as the packet reports it once reading has stopped.
  uint64_t lastEnd = 0;
};

ReadAll readAll(const std::string& path) {
  ReadAll r;
  PacketFile p;
  // Leaves before the capture starts, so none is left running. The empty results then fail a
  // comparison with expected outcomes.
  if (!p.openForReading(path)) return r;
  PackedMessage m;
  testing::internal::CaptureStdout();
  for (;;) {
    ReadResult rc = readPackedMessage(p, m);
    r.results.push_back(rc.iOutcome);
    if (rc.iOutcome != ReadOutcome::kMessage) {
      r.stop = rc;
      break;
    }
    // Copied now because the next read reuses m.
    r.bodies.push_back(m.iBody);
  }
  // Text still in the stdio buffer would otherwise miss the capture.
  std::fflush(stdout);
  r.console = testing::internal::GetCapturedStdout();
  r.lastEnd = p.lastMessageEnd();
  return r;
}

TEST(ReadPackedMessage, HeaderAndTerminatorOnlyIsEmpty) {
  TempDir dir;
  test::writeBytes(dir / "e.pkt", header() + test::terminator());
  ReadAll r = readAll(dir / "e.pkt");
  EXPECT_EQ(r.results, std::vector<ReadOutcome>{kE});
  EXPECT_EQ(r.stop.iStop, ReadStop::kTerminator);
  // The end of the 58-byte header, where a first message would have begun.
  EXPECT_EQ(r.stop.iOffset, 58u);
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
  // Kept to show below that reading leaves the arrival date alone, while the written date is taken
  // from the packet.
  PackedDateTime arrived = m.iHeader.iDateArrived;
  ASSERT_EQ(readPackedMessage(p, m).iOutcome, ReadOutcome::kMessage);
  EXPECT_STREQ(m.iHeader.iTo, "All");
  EXPECT_STREQ(m.iHeader.iFrom, "Joe Sysop");
  EXPECT_STREQ(m.iHeader.iSubject, "Re: test");
  EXPECT_EQ(m.iHeader.iAttr, 0x0101u);
  EXPECT_EQ(m.iCost, 77);
  EXPECT_EQ(m.iHeader.iOrig, (RawAddr{2, 240, 5, 0}));
  EXPECT_EQ(m.iHeader.iDest, (RawAddr{2, 241, 1, 0}));
  EXPECT_EQ(std::string(m.iHeader.iDateText), "05 Mar 98  14:03:27");
  // The date is packed as years since 1980, month and day: 1998 is 18, so 18 * 512 + 3 * 32 + 5 =
  // 9317.
  EXPECT_EQ(m.iHeader.iDateWritten.iDate, (18 << 9) | (3 << 5) | 5);
  EXPECT_EQ(m.iHeader.iDateArrived, arrived);
  EXPECT_EQ(m.iHeader.iReplyTo, 0u);
  EXPECT_EQ(m.iHeader.iUmsgId, 0u);
  EXPECT_EQ(m.iAreaTag, "TEST.ECHO");
  // The AREA line gets a \1 in front like the other lines, and the CRs between them are gone.
  EXPECT_EQ(m.controlInfo(), "\1AREA:TEST.ECHO\1MSGID: 2:240/5 1a2b\1PID: X");
  // The CR that ended the Origin line leaves the body too; getSeenByText puts it back in front of
  // SEEN-BY.
  EXPECT_EQ(m.iBody, "Hello\rWorld\r * Origin: here (2:240/5)");
  EXPECT_EQ(m.seenBy().count(), 2u);
  EXPECT_EQ(m.pathList().count(), 1u);
  EXPECT_EQ(m.getPacketControlText(), "AREA:TEST.ECHO\r\1MSGID: 2:240/5 1a2b\r\1PID: X\r");
  // The rebuilt PATH has a space before its CR that the text read did not have.
  EXPECT_EQ(m.getSeenByText(), "\rSEEN-BY: 240/5 6\r\1PATH: 240/5 \r");
  EXPECT_EQ(readPackedMessage(p, m).iOutcome, ReadOutcome::kEnd);
}

TEST(ReadPackedMessage, EmptyAreaTagIsNetmail) {
  TempDir dir;
  RawMessage raw;
  raw.text = "AREA:\r\1FMPT 3\rHi\r";
  test::writeBytes(dir / "a.pkt", header() + raw.bytes() + test::terminator());
  PacketFile p;
  ASSERT_TRUE(p.openForReading(dir / "a.pkt"));
  PackedMessage m;
  ASSERT_EQ(readPackedMessage(p, m).iOutcome, ReadOutcome::kMessage);
  EXPECT_EQ(m.iAreaTag, "");
  // The AREA line leaves the body although its tag is empty. With no Origin line and no closing
  // block, the final CR stays.
  EXPECT_EQ(m.iBody, "Hi\r");
}

TEST(ReadPackedMessage, NetmailZonesAndPointsFromHeaderAndControlLines) {
  TempDir dir;
  RawMessage raw;
  // INTL names the destination first and the origin second; FMPT is the origin's point and TOPT
  // the destination's.
  raw.text = "\1INTL 3:241/1 1:240/5\r\1FMPT 7\r\1TOPT 4\rHi\r";
  RawMessage plain;  // no lines: zones of the packet header, points 0
  test::writeBytes(dir / "a.pkt", header() + raw.bytes() + plain.bytes() + test::terminator());
  PacketFile p;
  ASSERT_TRUE(p.openForReading(dir / "a.pkt"));
  PackedMessage m;
  ASSERT_EQ(readPackedMessage(p, m).iOutcome, ReadOutcome::kMessage);
  EXPECT_EQ(m.iHeader.iOrig, (RawAddr{1, 240, 5, 7}));
  EXPECT_EQ(m.iHeader.iDest, (RawAddr{3, 241, 1, 4}));
  // Read into the same m, so zones and points of the message before must not remain.
  ASSERT_EQ(readPackedMessage(p, m).iOutcome, ReadOutcome::kMessage);
  EXPECT_EQ(m.iHeader.iOrig, (RawAddr{2, 240, 5, 0}));
  EXPECT_EQ(m.iHeader.iDest, (RawAddr{2, 241, 1, 0}));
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
  ReadResult rc = readPackedMessage(p, m);
  std::fflush(stdout);
  std::string console = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc.iOutcome, ReadOutcome::kMessage);
  // The addressee is cut to its field; the sender begins with the rest.
  EXPECT_EQ(std::string(m.iHeader.iTo), std::string(35, 'T'));
  // The addressee takes 36 bytes at most, here 36 letters T of which 35 are kept. Reading goes on
  // right behind them, so the last four characters become the sender.
  EXPECT_EQ(std::string(m.iHeader.iFrom), "WXYZ");
  // What was the sender is read as the subject, the subject as text.
  EXPECT_EQ(std::string(m.iHeader.iSubject), "Joe");
  EXPECT_EQ(console, "ToName länger als erlaubt.\n");
  // The 80 letters S were taken as the text, so "Body\r" is left over and its first two bytes are
  // read as a type word, which is not 2.
  EXPECT_EQ(readPackedMessage(p, m).iOutcome, ReadOutcome::kGarbled);  // the rest makes no message

  RawMessage longFrom;
  longFrom.from = std::string(50, 'F');
  RawMessage longSubject;
  // One character more than the subject holds.
  longSubject.subject = std::string(72, 'S');
  test::writeBytes(dir / "b.pkt", header() + longFrom.bytes() + test::terminator());
  EXPECT_NE(readAll(dir / "b.pkt").console.find("FromName länger als erlaubt.\n"), std::string::npos);
  test::writeBytes(dir / "c.pkt", header() + longSubject.bytes() + test::terminator());
  ReadAll c = readAll(dir / "c.pkt");
  EXPECT_EQ(c.console, "Subject länger als erlaubt.\n");
  // 71 characters fit exactly.
  RawMessage fits;
  // The longest values that fit: with their NULs they take 36 and 72 bytes.
  fits.to = std::string(35, 'T');
  fits.subject = std::string(71, 'S');
  test::writeBytes(dir / "d.pkt", header() + fits.bytes() + test::terminator());
  ReadAll d = readAll(dir / "d.pkt");
  EXPECT_EQ(d.console, "");
  EXPECT_EQ(d.results, (std::vector<ReadOutcome>{kM, kE}));
}

TEST(ReadPackedMessage, LongTextArrivesWhole) {
  TempDir dir;
  RawMessage raw;
  std::string text;
  // Numbered lines make a lost or repeated piece show up in the comparison.
  for (int i = 0; text.size() < 5000; ++i) text += "Line " + std::to_string(i) + " of a long text\r";
  raw.text = text;
  // The second copy shows that reading goes on exactly behind the NUL of the first.
  test::writeBytes(dir / "a.pkt", header() + raw.bytes() + raw.bytes() + test::terminator());
  ReadAll r = readAll(dir / "a.pkt");
  ASSERT_EQ(r.results, (std::vector<ReadOutcome>{kM, kM, kE}));
  EXPECT_EQ(r.bodies[0], text);
  EXPECT_EQ(r.bodies[1], text);
}

// A peer must not decide how much memory a packet costs: past 64 MB of
// text the packet is garbled, and the reading stops there.
TEST(ReadPackedMessage, TextBeyond64MegabytesIsGarbled) {
  TempDir dir;
  RawMessage a, b;
  a.text = "First\r";
  struct Case {
    size_t textSize;
    std::vector<ReadOutcome> want;
    ReadStop stop;
  } cases[] = {{PacketFile::kMaxText, {kM, kM, kE}, ReadStop::kTerminator},
               {PacketFile::kMaxText + 1, {kM, kG}, ReadStop::kTextTooLong}};
  // The limit itself is allowed: a text of kMaxText bytes is read whole, and one byte more ends
  // the reading.
  for (const Case& c : cases) {
    b.text.assign(c.textSize, 'x');
    std::string good = header() + a.bytes();
    test::writeBytes(dir / "big.pkt", good + b.bytes() + test::terminator());
    b.text.clear();
    ReadAll r = readAll(dir / "big.pkt");
    EXPECT_EQ(r.results, c.want) << c.textSize;
    EXPECT_EQ(r.stop.iStop, c.stop) << c.textSize;
    // Three outcomes mean that both messages were read; two mean that the second was refused.
    if (c.want.size() == 3) {
      ASSERT_EQ(r.bodies.size(), 2u);
      EXPECT_EQ(r.bodies[1].size(), c.textSize);
    } else {
      EXPECT_EQ(r.stop.iOffset, good.size());  // where the message that was set aside begins
    }
  }
}

TEST(ReadPackedMessage, DamagedPackets) {
  TempDir dir;
  RawMessage a, b;
  a.text = "First\r";
  b.text = "Second text\r";
  std::string good = header() + a.bytes();
  std::string whole = good + b.bytes();
  // The cuts below count from here: 34 bytes of fixed fields, 9 for "Ann User" and 10 for "Joe
  // Sysop", NULs included. So 34 + 9 + 10 + 2 lands inside the subject.
  size_t bStart = good.size();
  struct {
    const char* name;
    std::string bytes;
    std::vector<ReadOutcome> want;
    // A wrong type word is reported before a cut: "\7\0\1" gives kTypeWord, although the file ends
    // one byte after that word.
    ReadStop stop;
    // The word as read, low byte first, so "\0\2" is 0x0200; 0 where the type word was not what
    // stopped the reading.
    uint16_t typeWord;
  } cases[] = {
      {"terminated", whole + test::terminator(), {kM, kM, kE}, ReadStop::kTerminator, 0},
      // No terminator, but the file ends where a type word would start.
      {"no terminator", whole, {kM, kM, kE}, ReadStop::kEndOfFile, 0},
      {"one byte of a type word", whole + std::string(1, '\0'), {kM, kM, kG}, ReadStop::kCutShort, 0},
      {"cut inside a message header", whole.substr(0, bStart + 20), {kM, kG}, ReadStop::kCutShort, 0},
      {"cut inside the addressee", whole.substr(0, bStart + 34 + 3), {kM, kG}, ReadStop::kCutShort, 0},
      {"cut inside the sender", whole.substr(0, bStart + 34 + 9 + 3), {kM, kG}, ReadStop::kCutShort, 0},
      {"cut inside the subject", whole.substr(0, bStart + 34 + 9 + 10 + 2), {kM, kG}, ReadStop::kCutShort, 0},
      {"cut inside the text", whole.substr(0, whole.size() - 3), {kM, kG}, ReadStop::kCutShort, 0},
      {"cut before the text's NUL", whole.substr(0, whole.size() - 1), {kM, kG}, ReadStop::kCutShort, 0},
      {"wrong type word", good + std::string("\3\0", 2) + b.bytes().substr(2) + test::terminator(), {kM, kG},
       ReadStop::kTypeWord, 3},
      {"type word 0x0200", good + std::string("\0\2", 2) + test::terminator(), {kM, kG}, ReadStop::kTypeWord, 0x0200},
      {"wrong type word, file cut", good + std::string("\7\0\1", 3), {kM, kG}, ReadStop::kTypeWord, 7},
      {"type word 0 ends early", good + test::terminator() + b.bytes(), {kM, kE}, ReadStop::kTerminator, 0},
  };
  for (auto& c : cases) {
    test::writeBytes(dir / "d.pkt", c.bytes);
    ReadAll r = readAll(dir / "d.pkt");
    EXPECT_EQ(r.results, c.want) << c.name;
    // The first message is whole in each case and must come out whatever follows it. The size
    // check keeps a failed read from indexing an empty vector.
    EXPECT_EQ(r.bodies.size() >= 1 ? r.bodies[0] : "", "First\r") << c.name;
    // Where and why reading stopped, for reports and repairs: the offset is
    // the end of the last whole message, where the one not read begins.
    const uint64_t lastEnd = c.want.size() == 3 ? whole.size() : good.size();
    EXPECT_EQ(r.lastEnd, lastEnd) << c.name;
    EXPECT_EQ(r.stop.iStop, c.stop) << c.name;
    EXPECT_EQ(r.stop.iOffset, lastEnd) << c.name;
    EXPECT_EQ(r.stop.iTypeWord, c.typeWord) << c.name;
    // Set only when the file ends inside a message, and then it is the file's size.
    EXPECT_EQ(r.stop.iFileEnd, c.stop == ReadStop::kCutShort ? c.bytes.size() : 0u) << c.name;
  }
}

TEST(ReadPackedMessage, ReadingAfterEndOrOnAClosedPacketGivesTheEnd) {
  PacketFile p;
  PackedMessage m;
  ReadResult r = readPackedMessage(p, m);
  EXPECT_EQ(r.iOutcome, ReadOutcome::kEnd);
  // The outcome is kEnd as for a finished packet; only the stop reason tells the two apart.
  EXPECT_EQ(r.iStop, ReadStop::kNotOpen);
  // A packet open for writing is not read either.
  TempDir dir;
  p.newHeader();
  ASSERT_TRUE(p.openForWriting(dir / "w.pkt"));
  EXPECT_EQ(readPackedMessage(p, m).iStop, ReadStop::kNotOpen);
}

TEST(ReadPackedMessage, TextsFollowEachMessageRead) {
  // The rebuilt texts of one message must never be handed out for the next
  // one read into the same object.
  TempDir dir;
  RawMessage a, b, c;
  a.text = "AREA:ONE\r\1MSGID: 2:240/5 1\rA\r * Origin: a\rSEEN-BY: 240/5 6\r\1PATH: 240/5\r";
  b.text = "AREA:TWO\r\1MSGID: 2:240/5 2\rB\r * Origin: b\rSEEN-BY: 241/1\r";
  // No area, control lines or addresses after two echomails, so anything left over from them would
  // show.
  c.text = "Netmail\r";
  test::writeBytes(dir / "a.pkt", header() + a.bytes() + b.bytes() + c.bytes() + test::terminator());
  PacketFile p;
  ASSERT_TRUE(p.openForReading(dir / "a.pkt"));
  PackedMessage m;
  ASSERT_EQ(readPackedMessage(p, m).iOutcome, kM);
  EXPECT_EQ(m.getPacketControlText(), "AREA:ONE\r\1MSGID: 2:240/5 1\r");
  EXPECT_EQ(m.getSeenByText(), "\rSEEN-BY: 240/5 6\r\1PATH: 240/5 \r");
  ASSERT_EQ(readPackedMessage(p, m).iOutcome, kM);
  EXPECT_EQ(m.getPacketControlText(), "AREA:TWO\r\1MSGID: 2:240/5 2\r");
  // The second message has no PATH line, so the path of the first must be gone.
  EXPECT_EQ(m.getSeenByText(), "\rSEEN-BY: 241/1\r");
  ASSERT_EQ(readPackedMessage(p, m).iOutcome, kM);
  EXPECT_EQ(m.getPacketControlText(), "");
  // Empty, without even a CR, because this body ends in one.
  EXPECT_EQ(m.getSeenByText(), "");
  EXPECT_EQ(m.seenBy().count(), 0u);
}

PackedMessage netmail() {
  PackedMessage m(889106607);
  m.iHeader.setFrom("Joe Sysop");
  m.iHeader.setTo("Ann User");
  m.iHeader.setSubject("A subject of some length");
  m.iHeader.iAttr = kAttrPrivate | kAttrCrash | kAttrLocal | kAttrFileRequest;
  m.iHeader.iOrig = RawAddr{1, 240, 5, 7};
  m.iHeader.iDest = RawAddr{3, 241, 1, 4};
  m.iCost = 123;
  // The reader takes zones and points from these lines, so they must agree with iOrig and iDest
  // above or the addresses would not read back the same.
  m.setControlInfo("\1INTL 3:241/1 1:240/5\1FMPT 7\1TOPT 4\1MSGID: 1:240/5.7 12345678");
  // Ends in a CR, so the writer adds none and the body reads back unchanged.
  m.iBody = "Hello Ann,\r\rthis is a test.\r\r-- Joe\r";
  return m;
}

TEST(WritePackedMessage, NetmailReadsBackTheSame) {
  TempDir dir;
  std::string path = dir / "out.pkt";
  PackedMessage sent = netmail();
  {
    PacketFile w;
    w.newHeader();
    // The packet addresses carry no points; 7 and 4 can only come back through FMPT and TOPT.
    w.setOrigin(NetAddr(1, 240, 5, 0));
    w.setDestination(NetAddr(3, 241, 1, 0));
    ASSERT_TRUE(w.openForWriting(path));
    ASSERT_TRUE(writePackedMessage(w, sent));
    // The close writes the terminator, without which the last read below would stop at the end of
    // the file instead.
    ASSERT_TRUE(w.close());
  }
  PacketFile r;
  ASSERT_TRUE(r.openForReading(path));
  PackedMessage got;
  ASSERT_EQ(readPackedMessage(r, got).iOutcome, ReadOutcome::kMessage);
  EXPECT_STREQ(got.iHeader.iFrom, sent.iHeader.iFrom);
  EXPECT_STREQ(got.iHeader.iTo, sent.iHeader.iTo);
  EXPECT_STREQ(got.iHeader.iSubject, sent.iHeader.iSubject);
  EXPECT_EQ(got.iHeader.iAttr, sent.iHeader.iAttr);
  EXPECT_EQ(got.iCost, sent.iCost);
  // Compares the whole field, including what follows the visible text.
  EXPECT_EQ(std::memcmp(got.iHeader.iDateText, sent.iHeader.iDateText, kDateTextSize), 0);
  EXPECT_EQ(got.iHeader.iDateWritten, sent.iHeader.iDateWritten);
  EXPECT_EQ(got.iBody, sent.iBody);
  EXPECT_EQ(got.controlInfo(), sent.controlInfo());
  EXPECT_EQ(got.iAreaTag, "");
  EXPECT_EQ(got.iHeader.iOrig, sent.iHeader.iOrig);
  EXPECT_EQ(got.iHeader.iDest, sent.iHeader.iDest);
  EXPECT_EQ(got.seenBy().count(), 0u);
  EXPECT_EQ(readPackedMessage(r, got).iOutcome, ReadOutcome::kEnd);
}

TEST(WritePackedMessage, LayoutOfTheBytes) {
  TempDir dir;
  std::string path = dir / "out.pkt";
  PackedMessage m(889106607);
  m.iHeader.setFrom("F");
  m.iHeader.setTo("T");
  m.iHeader.setSubject("S");
  // Only the low 16 bits are written: 0x00030181 goes out as 0x0181.
  m.iHeader.iAttr = 0x00030181;  // the base's own bits do not travel
  // The fixed fields have no room for the point 3, and no FMPT line is made for it: it appears
  // only in the texts given below.
  m.iHeader.iOrig = RawAddr{2, 240, 5, 3};
  m.iHeader.iDest = RawAddr{2, 241, 1, 0};
  // Two different bytes, so a swapped byte order would show.
  m.iCost = 0x0102;
  m.iAreaTag = "A.B";
  // Needs iAreaTag set first; with an empty tag it adds nothing.
  m.addAreaLine();
  m.addControlLine("MSGID: 2:240/5.3 1");
  // No final CR: the one after the Origin line in the expected text comes from getSeenByText.
  m.iBody = "Text\r * Origin: o (2:240/5.3)";
  m.addSeenBy(NetAddr(2, 240, 5, 0));
  m.addPath(NetAddr(2, 240, 5, 0));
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
  // Built with a length so that the NULs of the field are compared as well.
  want.date = std::string(m.iHeader.iDateText, kDateTextSize);
  want.to = "T";
  want.from = "F";
  want.subject = "S";
  // The order within the text: area line, control lines, body, SEEN-BY, PATH.
  want.text = "AREA:A.B\r\1MSGID: 2:240/5.3 1\rText\r * Origin: o (2:240/5.3)\rSEEN-BY: 240/5\r\1PATH: 240/5 \r";
  EXPECT_EQ(bytes.substr(58), want.bytes() + test::terminator());
}

TEST(WritePackedMessage, NoCrIsGainedPerHop) {
  // A message passed on unchanged leaves exactly as it came, hop after hop.
  TempDir dir;
  RawMessage netmailRaw, echoRaw, bare;
  netmailRaw.text = "\1INTL 2:241/1 2:240/5\r\1MSGID: 2:240/5 1\rHi\r\1Via 2:240/5 @20260101.000000\r";
  // Already in the form the writer gives, with nets shortened, addresses sorted and a space after
  // the last PATH address, so the bytes can be compared directly.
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
    while (readPackedMessage(r, m).iOutcome == ReadOutcome::kMessage) ASSERT_TRUE(writePackedMessage(w, m));
    ASSERT_TRUE(w.close());
    std::string out = test::readBytes(next);
    EXPECT_EQ(out.substr(58, netmailRaw.bytes().size() + echoRaw.bytes().size()),
              netmailRaw.bytes() + echoRaw.bytes()) << hop;
    // The text without a line end gains the one CR it lacked, once.
    RawMessage bareOut = bare;
    // Starts from the original text at each hop, so the expected CR is one after the third hop as
    // after the first.
    bareOut.text += "\r";
    EXPECT_EQ(out.substr(58 + netmailRaw.bytes().size() + echoRaw.bytes().size()),
              bareOut.bytes() + test::terminator()) << hop;
    // The next hop reads what this one wrote, so an extra byte per hop would add up.
    path = next;
  }
}

TEST(PackedMessage, NewMessageIsDatedAndOtherwiseZero) {
  std::time_t t = 889106607;
  PackedMessage m(t);
  MsgHeader want;
  stampNewMessage(&want, t);
  uint8_t a[kMsgHeaderSize], b[kMsgHeaderSize];
  // Both headers are compared in encoded form, so padding inside the struct plays no part.
  m.iHeader.encode(a);
  want.encode(b);
  EXPECT_EQ(std::memcmp(a, b, kMsgHeaderSize), 0);
  EXPECT_EQ(m.iCost, 0);
  EXPECT_TRUE(m.iAreaTag.empty() && m.controlInfo().empty() && m.iBody.empty());
  EXPECT_EQ(m.getPacketControlText(), "");
  // An empty body does not end in a CR, so the text is that CR alone, even without addresses.
  EXPECT_EQ(m.getSeenByText(), "\r");
}

TEST(PackedMessage, MovedMessageKeepsItsAddresses) {
  PackedMessage a;
  a.iBody = "x";
  for (uint16_t n = 1; n <= 20; ++n) a.addSeenBy(NetAddr(2, 240, n, 0));
  a.addPath(NetAddr(2, 240, 1, 0));
  // A copy, taken before the move empties a.
  const std::string text = a.getSeenByText();
  PackedMessage b(std::move(a));
  EXPECT_EQ(b.seenBy().count(), 20u);
  EXPECT_EQ(b.getSeenByText(), text);
  // The one moved from is empty and still takes addresses of its own.
  EXPECT_EQ(a.seenBy().count(), 0u);
  EXPECT_TRUE(a.addSeenBy(NetAddr(2, 1, 1, 0)));
  // A moved-from string has no promised content, so the body is set before it is parsed.
  a.iBody = "";
  a.parseSeenByPath();
  // Parsing starts the lists afresh: the address just added is gone, as the empty body has none.
  EXPECT_EQ(a.seenBy().count(), 0u);
}

}  // namespace
}  // namespace qv
