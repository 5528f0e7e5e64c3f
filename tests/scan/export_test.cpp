// Echomail export: what goes to which link with which control lines, what
// is marked and what is not, bases that cannot be had, messages that
// cannot be read, and copies and marks that cannot be written.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "area/session.h"
#include "common/basereader.h"
#include "common/faultenv.h"
#include "common/files.h"
#include "common/logsink.h"
#include "common/packetreader.h"
#include "common/standinenv.h"
#include "common/tempdir.h"
#include "common/testsystem.h"
#include "common/watchenv.h"
#include "config/nodes.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "platform/env.h"
#include "scan/export.h"

namespace qv {
namespace {

using test::Copy;
using test::readPackets;
using test::Stored;

// Lines end in a carriage return alone, as in a stored message. The tear line and origin line are
// part of the body, which must reach the links unchanged.
constexpr char kText[] = "Hello there\r--- test\r * Origin: here (2:240/1)";
constexpr char kMsgId[] = "\x01MSGID: 2:240/1 0000abcd";

// Writes into the files whose path holds part fail as on a full disk;
// with room, those no larger (a packet's or a base's header) still go.
void fillDisk(test::FailEnv& env, const std::string& part, size_t room = 0) {
  // The condition keeps its own copies of part and room, because the fault outlives this call.
  // Without a room given, every write of at least one byte to a matching path fails.
  env.add({.kinds = test::CallKind::kWrite,
           .where = [part, room](const test::Call& c) { return c.path.find(part) != std::string::npos && c.size > room; },
           .times = test::Fault::kOnward,
           .error = ENOSPC});
}
// Used as room, this lets writes of up to 300 bytes pass and refuses larger ones.
constexpr size_t kRoomForHeaders = 300;

// A test makes an area with echo(), writes messages with post(), runs scan() and then looks at
// both ends: copies() for the packets sent and stored() for the base. Directory, configuration and
// log are new for each test.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(iDir.path().empty());
    ASSERT_TRUE(test::setUpSystem(iCfg, iDir));
    // The log level is shared by the whole process, so the old one is kept for TearDown.
    iLevel = logLevel();
    setLogLevel(2);
  }
  void TearDown() override { setLogLevel(iLevel); }

  // Gives each area a base path of its own from a running number, so several areas can live in one
  // test.
  Area& echo(const std::string& tag, std::vector<const char*> links, BaseType type = BaseType::kSquish) {
    auto a = test::squishArea(iCfg, tag, AreaKind::ECHO, iDir / ("base" + std::to_string(++iBases)));
    a->iBaseType = type;
    for (const char* l : links) addLink(*a, NetAddr(l));
    // Taken before the move, which leaves a empty; the reference returned is to the area the
    // configuration now holds.
    Area* p = a.get();
    addArea(iCfg.iEchoAreas, std::move(a));
    return *p;
  }

  // A message written into the area's base as an editor writes it.
  void post(const Area& a, uint32_t attr = kAttrLocal, const std::string& text = kText,
            const std::string& control = kMsgId) {
    // Opens, locks, writes and closes all by itself, so that a scan afterwards finds the base
    // free. A failed ASSERT ends only this helper, not the test that called it.
    std::unique_ptr<MsgArea> base;
    ASSERT_TRUE(openBase(a.iPath, BaseOpenMode::kCreateIfMissing, a.iBaseType, kEchoArea, &base).isOk());
    ASSERT_TRUE(base->lock());
    MsgHeader h;
    h.setFrom("Sysop");
    h.setTo("All");
    h.setSubject("Hi");
    h.iOrig = RawAddr{2, 240, 1, 0};
    h.iAttr = attr;
    std::unique_ptr<MsgHandle> m;
    ASSERT_TRUE(base->openMessage(MsgOpenMode::kCreate, 0, &m).isOk());
    ASSERT_TRUE(m->write(false, &h, text.data(), uint32_t(text.size()), uint32_t(text.size()),
                         uint32_t(control.size()), control.data()));
    ASSERT_TRUE(m->close());
    base->unlock();
    base->close();
  }

  // Answers 0 when the base cannot be opened, but the failed expectation is then on record.
  uint32_t highWater(const Area& a) {
    std::unique_ptr<MsgArea> base;
    EXPECT_TRUE(openBase(a.iPath, BaseOpenMode::kExisting, a.iBaseType, kEchoArea, &base).isOk());
    return base ? base->highWater() : 0;
  }

  // One SCAN of the area in a session of its own, as a command runs it.
  ExportTally scan(const Area& a) {
    // What a session has learned, such as an area being unavailable, ends with it, so each scan
    // starts afresh.
    WriteSession session(iCfg);
    session.outbound().reloadPacketRegistry();
    ExportTally t = exportArea(session, a);
    // Closed before returning, as the tests read the base's files directly.
    session.closeArea(a);
    return t;
  }

  // Reads every packet in the directory, so the count grows from scan to scan unless a test
  // removes them.
  std::vector<Copy> copies() { return readPackets(iDir / "out.sq"); }
  // The copies of one local message with this text, once scanned.
  std::vector<Copy> postAndScan(const Area& a, const std::string& text = kText) {
    post(a, kAttrLocal, text);
    scan(a);
    return copies();
  }
  std::vector<Stored> stored(const Area& a) { return test::readBase(a.iPath, a.iBaseType); }

  test::TempDir iDir{"qv-export"};
  test::CapturedLog iLog;
  SystemConfig iCfg;
  int iLevel = 0;
  int iBases = 0;
};

// Follows one message all the way: the log, each copy's addresses and control lines, the mark in
// the base, and then a second scan that must find nothing to do.
TEST_F(ExportTest, ALocalMessageGoesToEveryLinkOnceAndOnlyGainsItsMark) {
  Area& a = echo("FIDO", {"2:240/6", "2:241/1.3"});
  post(a);
  ExportTally t = scan(a);
  EXPECT_EQ(t.iExported, 1u);
  EXPECT_EQ(t.iCopies, 2u);
  EXPECT_EQ(iLog.take(), "Mail from 'Sysop' to 'All' subject 'Hi' scanned.\n via 2:240/6.\n via 2:241/1.3.\n");

  std::vector<Copy> c = copies();
  ASSERT_EQ(c.size(), 2u);
  for (size_t i = 0; i < c.size(); ++i) {
    const NetAddr link = i == 0 ? NetAddr(2, 240, 6, 0) : NetAddr(2, 241, 1, 3);
    EXPECT_EQ(c[i].dest, link);
    EXPECT_EQ(c[i].origin, NetAddr(2, 240, 1, 0));
    EXPECT_EQ(c[i].header.iOrig.iNet, 240);
    EXPECT_EQ(c[i].header.iOrig.iNode, 1);
    EXPECT_EQ(c[i].header.iDest.iNet, link.iNet);
    EXPECT_EQ(c[i].header.iDest.iNode, link.iNode);
    EXPECT_EQ(c[i].header.iAttr, kAttrLocal);
    // The literal is in two pieces because the "A" of AREA is a hex digit and would otherwise be
    // read as part of the escape.
    EXPECT_EQ(c[i].control, std::string("\x01" "AREA:FIDO") + kMsgId);
    EXPECT_EQ(c[i].body, kText);
    // Both copies carry the same lines. The point 2:241/1.3 appears as its node 241/1, and the
    // exporting address stands in PATH only.
    EXPECT_EQ(c[i].seenBy, "\rSEEN-BY: 240/6 241/1\r\x01PATH: 240/1 \r");
  }
  std::vector<Stored> s = stored(a);
  ASSERT_EQ(s.size(), 1u);
  // The mark is the only thing gained: kAttrUidValid is also there on messages that were never
  // exported.
  EXPECT_EQ(s[0].header.iAttr, kAttrLocal | kAttrScanned | kAttrUidValid);
  EXPECT_EQ(s[0].text, kText);
  EXPECT_EQ(s[0].control, kMsgId);
  EXPECT_EQ(highWater(a), 1u);

  // Again: nothing read, nothing sent, nothing written to the base.
  const std::string sqd = test::fileBytes(a.iPath + ".sqd"), sqi = test::fileBytes(a.iPath + ".sqi");
  t = scan(a);
  // The counts are unsigned, so a sum of 0 means that each one is 0.
  EXPECT_EQ(t.iExported + t.iCopies + t.iLeft, 0u);
  EXPECT_EQ(iLog.take(), "");
  EXPECT_EQ(copies().size(), 2u);
  EXPECT_EQ(test::fileBytes(a.iPath + ".sqd"), sqd);
  EXPECT_EQ(test::fileBytes(a.iPath + ".sqi"), sqi);

  // A message written after that is exported by the next SCAN.
  post(a);
  EXPECT_EQ(scan(a).iExported, 1u);
  // The two copies from before and two of the new message; the first message has not gone again.
  EXPECT_EQ(copies().size(), 4u);
  EXPECT_EQ(highWater(a), 2u);
}

// The packet comes from the address the link is shown (its own setting
// first); the message itself from the area's address, which PATH carries.
TEST_F(ExportTest, ThePacketOriginFollowsTheLinksOwnAddress) {
  iCfg.iAkas.insert(std::make_unique<NetAddr>(2, 240, 100, 0));
  auto node = std::make_unique<Node>(NetAddr(2, 240, 6, 0));
  node->iOwnAddress = NetAddr(2, 240, 100, 0);
  iCfg.iLinks.insert(std::move(node));
  // The first link has an address of its own set, the second has none and is shown the main one.
  std::vector<Copy> c = postAndScan(echo("FIDO", {"2:240/6", "2:240/7"}));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].origin, NetAddr(2, 240, 100, 0));
  EXPECT_EQ(c[1].origin, NetAddr(2, 240, 1, 0));
  for (const Copy& x : c) {
    EXPECT_EQ(x.header.iOrig.iNode, 1);
    EXPECT_EQ(x.seenBy, "\rSEEN-BY: 240/6 7\r\x01PATH: 240/1 \r");
  }
}

TEST_F(ExportTest, OnlyLocalMessagesNeitherScannedNorSentAreExported) {
  Area& a = echo("FIDO", {"2:240/6"});
  // In turn: not local, already sent, already scanned, and private but not local. None of them may
  // go out.
  const uint32_t left[] = {0, kAttrLocal | kAttrSent, kAttrLocal | kAttrScanned, kAttrPrivate};
  for (uint32_t attr : left) post(a, attr);
  post(a, kAttrLocal | kAttrPrivate);
  ExportTally t = scan(a);
  EXPECT_EQ(t.iExported, 1u);
  // iLeft counts messages that should have gone and could not, not those passed over.
  EXPECT_EQ(t.iLeft, 0u);
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(copies()[0].header.iAttr, kAttrLocal | kAttrPrivate);
  std::vector<Stored> s = stored(a);
  ASSERT_EQ(s.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s[i].header.iAttr, left[i] | kAttrUidValid) << i;
  EXPECT_EQ(s[4].header.iAttr, kAttrLocal | kAttrPrivate | kAttrScanned | kAttrUidValid);
  // The mark passes all five, including those that were not exported, so they are not looked at
  // again.
  EXPECT_EQ(highWater(a), 5u);
}

TEST_F(ExportTest, SeenByKeepsOutNodesButNotPointsReadOnlyLinksGetNothingLongTagsAreCut) {
  const std::string tag(40, 'T');
  Area& a = echo(tag, {"2:240/6", "2:241/1.3", "2:240/7"});
  a.iReadOnlyLinks.insert(std::make_unique<NetAddr>(2, 240, 8, 0));
  // The text already names 240/6 and 241/1 as having seen it. Node 2:240/6 is therefore left out,
  // but the point 2:241/1.3 still gets its copy, since SEEN-BY holds no point numbers and cannot
  // speak for it.
  std::vector<Copy> c = postAndScan(a, std::string(kText) + "\rSEEN-BY: 240/6 241/1\r\x01PATH: 240/6\r");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].dest, NetAddr(2, 240, 7, 0));
  EXPECT_EQ(c[1].dest, NetAddr(2, 241, 1, 3));
  for (const Copy& x : c) {
    // rfind from position 0 tests for a prefix. The control character right after the tag shows
    // that 40 letters were cut to 35.
    EXPECT_EQ(x.control.rfind("\x01" "AREA:" + tag.substr(0, 35) + "\x01", 0), 0u) << x.control;
    // The new node is merged into the old list in order: "240/6 7 241/1". PATH is added to at its
    // end, and its net is not repeated.
    EXPECT_EQ(x.seenBy, "\rSEEN-BY: 240/6 7 241/1\r\x01PATH: 240/6 1 \r");
  }
}

// Without links the message still counts as exported and is marked, so it is not met again by
// later scans.
TEST_F(ExportTest, AnAreaWithoutLinksMarksAndLogsItsMessages) {
  Area& a = echo("LONELY", {});
  post(a);
  EXPECT_EQ(scan(a).iExported, 1u);
  EXPECT_EQ(iLog.take(), "Mail from 'Sysop' to 'All' subject 'Hi' scanned.\n");
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(stored(a)[0].header.iAttr & kAttrScanned, kAttrScanned);
}

TEST_F(ExportTest, AMsgAreaMarksWithSentAndKeepsItsMarkInOneMsg) {
  Area& a = echo("MSGECHO", {"2:240/6"}, BaseType::kMsg);
  post(a);
  post(a);
  EXPECT_EQ(scan(a).iExported, 2u);
  // In this kind of base kAttrSent is the mark of an export, where a Squish base uses
  // kAttrScanned.
  for (const Stored& s : stored(a)) EXPECT_EQ(s.header.iAttr & (kAttrLocal | kAttrSent), kAttrLocal | kAttrSent);
  EXPECT_TRUE(Env::host().isFile(joinPath(a.iPath, "1.msg")));
  EXPECT_EQ(highWater(a), 2u);
  EXPECT_EQ(scan(a).iExported, 0u);
  EXPECT_EQ(copies().size(), 2u);
}

TEST_F(ExportTest, ABaseLockedByAnotherProgramIsSkippedWholeEveryCommandSaysSo) {
  Area& a = echo("FIDO", {"2:240/6"});
  post(a);
  {
    test::StandInEnv clock;     // sleeps are only counted
    // Built over the clock, so that sleeps between attempts at the lock end there and cost no
    // time.
    test::FailEnv busy(clock);
    busy.add(test::squishLocksHeld());
    ScopedEnv use(busy);
    // One session for both commands, unlike scan(): what is tested is that it remembers the area
    // as unavailable.
    WriteSession session(iCfg);
    unsigned waited = 0;
    for (int command = 0; command < 2; ++command) {
      ExportTally t = exportArea(session, a);
      EXPECT_TRUE(t.iSkippedLocked);
      EXPECT_EQ(t.iExported, 0u);
      session.closeArea(a);
      // Noted after the first command; the second must add nothing to it, though it logs its line
      // again.
      if (command == 0) waited = clock.slept();
    }
    EXPECT_GT(waited, 0u);
    EXPECT_EQ(clock.slept(), waited) << "the lock is waited for once in a run";
    EXPECT_TRUE(session.isUnavailable(a));
  }
  EXPECT_EQ(iLog.take(), "Unable to lock FIDO\nUnable to lock FIDO\n");
  EXPECT_TRUE(copies().empty());
  // A skipped base is left as it was, with neither a mark on the message nor a moved high water.
  EXPECT_EQ(stored(a)[0].header.iAttr, kAttrLocal | kAttrUidValid);
  EXPECT_EQ(highWater(a), 0u);
  // Free again: sent once.
  EXPECT_EQ(scan(a).iExported, 1u);
  EXPECT_EQ(scan(a).iExported, 0u);
  EXPECT_EQ(copies().size(), 1u);
}

TEST_F(ExportTest, AnAreaThatCannotBeOpenedIsSaidAndAnotherKindIsLeftAlone) {
  test::writeBytes(iDir / "plain", "not a directory");
  Area& a = echo("NOWHERE", {"2:240/6"});
  // The path leads through a plain file, so the base can be neither opened nor created there.
  a.iPath = iDir / "plain/fido";
  WriteSession session(iCfg);
  EXPECT_EQ(exportArea(session, a).iExported, 0u);
  const std::string log = iLog.take();
  EXPECT_EQ(log.rfind("Unable to open area NOWHERE: ", 0), 0u) << log;
  // The first line end is also the last character, so the log holds a single line.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;

  auto net = test::squishArea(iCfg, "NETMAIL", AreaKind::NET, iDir / "netmail");
  EXPECT_EQ(exportArea(session, *net).iExported, 0u);
  // The area's kind is looked at before anything is opened, so no base comes into being.
  EXPECT_FALSE(session.isOpen(*net));
  EXPECT_FALSE(Env::host().exists(iDir / "netmail.sqd"));
}

// The second message's frame loses its signature: the index still names
// it, the frame cannot be read.
void breakSecondFrame(const Area& a) {
  // An index entry takes twelve bytes and begins with the offset of its frame, low byte first. The
  // second entry therefore starts at byte 12, and 24 bytes are needed for two entries.
  std::string sqi = test::fileBytes(a.iPath + ".sqi");
  ASSERT_GE(sqi.size(), 24u);
  const uint32_t frame = uint32_t(uint8_t(sqi[12])) | uint32_t(uint8_t(sqi[13])) << 8 |
                         uint32_t(uint8_t(sqi[14])) << 16 | uint32_t(uint8_t(sqi[15])) << 24;
  std::string sqd = test::fileBytes(a.iPath + ".sqd");
  ASSERT_LT(frame + 4, sqd.size());
  // The frame's first four bytes are its signature. Only they change, so the sizes and the other
  // two messages stay intact.
  sqd.replace(frame, 4, "XXXX");
  test::writeBytes(a.iPath + ".sqd", sqd);
}

TEST_F(ExportTest, AMessageThatCannotBeReadIsSkippedAndTheMarkStopsBeforeIt) {
  Area& a = echo("FIDO", {"2:240/6"});
  for (int i = 0; i < 3; ++i) post(a);
  breakSecondFrame(a);
  ExportTally t = scan(a);
  // Messages 1 and 3 go out, as one unreadable message does not end the scan.
  EXPECT_EQ(t.iExported, 2u);
  EXPECT_EQ(t.iLeft, 1u);
  const std::string log = iLog.take();
  EXPECT_NE(log.find("Unable to read message 2 of area FIDO, skipped; 'qvbase check " + a.iPath +
                     "' shows what is wrong with it\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(copies().size(), 2u);
  // The mark may not pass message 2, although 3 was exported. Message 3 is kept from going again
  // by its own attribute.
  EXPECT_EQ(highWater(a), 1u);
}

// A batch taken back holds a message before the unreadable one: the mark
// stays before the batch, and the next SCAN sends it.
TEST_F(ExportTest, TheMarkStaysBeforeABatchTakenBack) {
  // With the cache on, copies are held back and messages are marked as a batch once they are
  // flushed.
  iCfg.iOutboundCache = 1;
  Area& a = echo("FIDO", {"2:240/6"});
  for (int i = 0; i < 3; ++i) post(a);
  breakSecondFrame(a);
  {
    test::FailEnv nearlyFull;
    fillDisk(nearlyFull, "out.sq", kRoomForHeaders);
    ScopedEnv use(nearlyFull);
    // Messages 1 and 3 are in the batch, and the flush has room for no more than a packet's
    // header, so both are taken back.
    EXPECT_EQ(scan(a).iExported, 0u);
  }
  EXPECT_NE(iLog.take().find("Unable to export messages 1 to 3 of area FIDO: "), std::string::npos);
  EXPECT_EQ(highWater(a), 0u);
  // Had the mark gone to 1, as it does when the copies succeed, this scan would have missed the
  // first message.
  EXPECT_EQ(scan(a).iExported, 2u);
  EXPECT_EQ(copies().size(), 2u);
}

// The outbound fails: a disk full at once (the first copy fails), or one
// with room for a packet's header only (with the cache, the batch fails at
// its flush). No message is marked, and the next SCAN sends each one to
// each link.
TEST_F(ExportTest, CopiesThatCannotBeWrittenLeaveTheirMessagesUnmarked) {
  struct Case {
    bool cache, roomForHeaders;
    const char* line;
    // How many messages stay behind. A copy that fails at once ends the scan at message 1, so 1 is
    // counted; a failed flush takes back the whole batch of 3.
    uint32_t left;
  } cases[] = {
      {false, false, "Unable to export message 1 of area A0: ", 1},
      {true, false, "Unable to export message 1 of area A1: ", 1},
      {true, true, "Unable to export messages 1 to 3 of area A2: ", 3},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string tag = "A";
    tag += std::to_string(i++);
    SCOPED_TRACE(tag);
    iCfg.iOutboundCache = c.cache;
    Area& a = echo(tag, {"2:240/6", "2:240/7"});
    // Three messages to two links: the scan that succeeds has to bring six copies, with none left
    // over from the failed one.
    for (int n = 0; n < 3; ++n) post(a);
    {
      test::FailEnv full;
      fillDisk(full, "out.sq", c.roomForHeaders ? kRoomForHeaders : 0);
      ScopedEnv use(full);
      ExportTally t = scan(a);
      EXPECT_EQ(t.iExported, 0u);
      EXPECT_EQ(t.iLeft, c.left);
    }
    const std::string log = iLog.take();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    for (const Stored& s : stored(a)) EXPECT_EQ(s.header.iAttr & kAttrScanned, 0u);
    EXPECT_EQ(highWater(a), 0u);
    EXPECT_EQ(scan(a).iExported, 3u);
    EXPECT_EQ(copies().size(), 6u);
    // Cleared so that the next case counts its six copies from nothing.
    for (const std::string& name : Env::host().findFiles(iDir / "out.sq", "*"))
      Env::host().remove(iDir / ("out.sq/" + name));
  }
}

TEST_F(ExportTest, AMarkThatCannotBeWrittenSaysTheMessageGoesAgain) {
  Area& a = echo("FIDO", {"2:240/6"});
  post(a);
  {
    test::FailEnv full;
    // Only the base's data file is full. The packet is written as usual, and the failure comes
    // when the message is to be marked.
    fillDisk(full, ".sqd");
    ScopedEnv use(full);
    // A message counts as exported only once it is marked, even though its copy is already out.
    EXPECT_EQ(scan(a).iExported, 0u);
  }
  EXPECT_NE(iLog.take().find("Unable to mark message 1 of area FIDO as exported: it goes again with the next SCAN\n"),
            std::string::npos);
  EXPECT_EQ(copies().size(), 1u);
  EXPECT_EQ(highWater(a), 0u);
  EXPECT_EQ(scan(a).iExported, 1u);
  EXPECT_EQ(copies().size(), 2u) << "a duplicate rather than a loss";
}

// The order is what protects the mail: a mark written before its copies would lose the message if
// the run ended between the two.
TEST_F(ExportTest, EveryCopyIsInTheWorkDirectoryWhenItsMessageIsMarked) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "outboundcache" : "no cache");
    iCfg.iOutboundCache = cache;
    Area& a = echo(cache ? "CACHED" : "PLAIN", {"2:240/6", "2:240/7"});
    for (int i = 0; i < 3; ++i) post(a);
    std::vector<size_t> seen;
    const std::string work = iDir / "out.sq";
    // Packets of the first round are still there in the second, so their number is taken off the
    // counts below.
    const std::string before = std::to_string(readPackets(work).size());
    // At every header rewrite, the copies that have reached the work directory.
    test::WatchEnv watch(Env::host(), test::CallKind::kWrite, test::pathEndsWith(".sqd"));
    watch.before([&](const test::Call& c) {
      // A write of exactly a header's size to the data file is the marking of a message. Since the
      // hook runs before it, only copies already on disk are counted.
      if (c.size == kMsgHeaderSize) seen.push_back(readPackets(work).size());
    });
    {
      ScopedEnv use(watch);
      EXPECT_EQ(scan(a).iExported, 3u);
    }
    const size_t had = std::stoul(before);
    ASSERT_EQ(seen.size(), 3u);
    // At the first mark at least 2 copies must be there, then 4, then 6. With the cache all six
    // may be there from the start, hence "at least".
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_GE(seen[i], had + 2 * (i + 1)) << i;
  }
}

}  // namespace
}  // namespace qv
