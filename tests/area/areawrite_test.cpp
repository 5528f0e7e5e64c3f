// Area writing: storing into net and echo areas, on-the-fly reply linking
// with the reply-index file, tossing echomail to the other links, bases
// shared by several areas, and bases that cannot be had.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "area/areawrite.h"
#include "area/replyindex.h"
#include "common/basereader.h"
#include "common/faultenv.h"
#include "common/packetreader.h"
#include "common/standinenv.h"
#include "common/tempdir.h"
#include "common/testsystem.h"
#include "area/session.h"
#include "config/sysconfig.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgdate.h"
#include "msgbase/openbase.h"
#include "packet/pktfile.h"
#include "platform/env.h"
#include "common/logsink.h"
#include "log/log.h"
#include "support/byteorder.h"
#include "support/crc32.h"

namespace qv {
namespace {

using test::Copy;
using test::readBase;
using test::readPackets;
using test::Stored;

// Members are built in the order declared and destroyed in reverse, so the writer and the session
// go before the configuration they were built from, and the temporary directory goes last. The
// session and writer exist before SetUp fills iCfg, and tests change iCfg later still, so both
// have to see the live object.
class AreaWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(iDir.path().empty());
    ASSERT_TRUE(test::setUpSystem(iCfg, iDir));
  }

  // The list takes ownership, so the pointer is fetched before the move and the returned reference
  // is good as long as the list keeps the area. The qv:: below is needed because this member hides
  // the free function of the same name.
  Area& addArea(AreaList& list, const std::string& tag, AreaKind kind, const std::string& base) {
    auto a = test::squishArea(iCfg, tag, kind, iDir / base);
    Area* p = a.get();
    qv::addArea(list, std::move(a));
    return *p;
  }
  Area& echo(const std::string& tag, const std::string& base, std::vector<const char*> links = {}) {
    Area& a = addArea(iCfg.iEchoAreas, tag, AreaKind::ECHO, base);
    for (const char* l : links) addLink(a, NetAddr(l));
    return a;
  }

  // Builds a message from 2:240/5 to 2:240/1. The area tag is read from the same control text that
  // is stored, so the two cannot disagree within a test.
  static PackedMessage message(const std::string& control, const std::string& body = "Hello\r") {
    PackedMessage m;
    m.iHeader.setFrom("Joe Sysop");
    m.iHeader.setTo("All");
    m.iHeader.setSubject("Test");
    m.iHeader.iOrig = RawAddr{2, 240, 5, 0};
    m.iHeader.iDest = RawAddr{2, 240, 1, 0};
    m.setControlInfo(control);
    getAreaTag(control, &m.iAreaTag);
    m.iBody = body;
    return m;
  }

  // The log since the last call.
  std::string logged() { return iLog.take(); }

  test::TempDir iDir{"qv-areawrite"};
  test::CapturedLog iLog;
  SystemConfig iCfg;
  WriteSession iSession{iCfg};
  AreaWriter iWriter{iCfg, iSession};
};

TEST_F(AreaWriteTest, NetmailWithFileAttachGetsBareFileNamesEchomailKeepsItsSubject) {
  Area& net = addArea(iCfg.iNetAreas, "NETMAIL", AreaKind::NET, "netmail");
  Area& fido = echo("FIDO", "fido");
  PackedMessage m = message("\x01INTL 2:240/1 2:240/5");
  // Mixes backslash and slash paths and a double space, so the net area has to cut each name
  // separately and join the results with single spaces. Both areas get the same message, which
  // also shows that the net store leaves the caller's subject alone.
  m.iHeader.setSubject("C:\\OUT\\A.ZIP  D:\\B.TXT /tmp/c.arj");
  m.iHeader.iAttr = kAttrFileAttached | kAttrPrivate;
  // An old arrival date is put in on purpose, so the date checked below can only come from the
  // store itself.
  m.iHeader.iDateArrived = kDefaultPackedDate;
  ASSERT_TRUE(iWriter.storeMessage(net, m, true).isOk());
  ASSERT_TRUE(iWriter.storeMessage(fido, m, false).isOk());
  EXPECT_TRUE(iSession.isLocked(net));
  EXPECT_TRUE(iSession.isOpen(net));
  EXPECT_FALSE(iSession.isOpen(fido)) << "closed again without keep-open";
  EXPECT_TRUE(iSession.receivedMail(net) && iSession.receivedMail(fido));
  iSession.close();

  std::vector<Stored> n = readBase(iDir / "netmail", BaseType::kSquish);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_STREQ(n[0].header.iSubject, "A.ZIP B.TXT c.arj");
  EXPECT_EQ(n[0].control, "\x01INTL 2:240/1 2:240/5");
  EXPECT_EQ(n[0].text, "Hello\r");
  EXPECT_TRUE(n[0].header.iAttr & kAttrUidValid);
  EXPECT_EQ(n[0].header.iUmsgId, 1u);
  EXPECT_EQ(n[0].header.iDateArrived.iDate, packTime(0).iDate) << "date arrived is now";
  std::vector<Stored> e = readBase(iDir / "fido", BaseType::kSquish);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_STREQ(e[0].header.iSubject, "C:\\OUT\\A.ZIP  D:\\B.TXT /tmp/c.arj");
}

TEST_F(AreaWriteTest, RepliesAreLinkedOnTheFlyAndTheIndexIsKept) {
  iCfg.iLinkOnTheFly = 1;
  Area& a = echo("FIDO", "fido");
  PackedMessage parent = message("\x01MSGID: 2:240/5 0000abcd");
  PackedMessage reply = message("\x01MSGID: 2:240/6 00000001\x01REPLY: 2:240/5 0000abcd");
  PackedMessage orphan = message("\x01REPLY: 2:240/5 0000abcd");  // no MSGID: neither recorded nor linked
  // The parent goes first: a reply is linked when it is stored, so the parent's MSGID has to be in
  // the index by then.
  ASSERT_TRUE(iWriter.storeMessage(a, parent, true).isOk());
  ASSERT_TRUE(iWriter.storeMessage(a, reply, true).isOk());
  ASSERT_TRUE(iWriter.storeMessage(a, orphan, true).isOk());

  ::testing::internal::CaptureStdout();
  iSession.closeArea(a);
  flushConsole();
  // The number counts MSGIDs recorded in the reply index, not messages: three were stored, but the
  // orphan has no MSGID.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Flushing \n2 Mails\n");

  std::vector<Stored> s = readBase(iDir / "fido", BaseType::kSquish);
  ASSERT_EQ(s.size(), 3u);
  // A link has two ends: the reply names its parent, and the parent names the reply in its first
  // free slot. A slot of 0 is free.
  EXPECT_EQ(s[1].header.iReplyTo, s[0].header.iUmsgId);
  EXPECT_EQ(s[0].header.iReplies[0], s[1].header.iUmsgId);
  EXPECT_EQ(s[0].header.iReplies[1], 0u);
  EXPECT_EQ(s[2].header.iReplyTo, 0u);

  ReplyIndex index;
  ASSERT_TRUE(loadReplyIndex(iDir / "fido.SQM", &index));
  EXPECT_EQ(index.count(), 2u);
  // Each record takes 8 bytes, a message id and a checksum, so two records make 16 and the third,
  // added below, makes 24.
  EXPECT_EQ(Env::host().fileSize(iDir / "fido.SQM"), 16);

  // A later run links to what the file remembers.
  PackedMessage late = message("\x01MSGID: 2:240/7 00000002\x01REPLY: 2:240/5 0000abcd");
  // Without keep-open the store closes the area itself, so the grown index file is on disk with no
  // call to closeArea. The parent's slot 0 is taken, so this reply lands in slot 1.
  ASSERT_TRUE(iWriter.storeMessage(a, late, false).isOk());
  s = readBase(iDir / "fido", BaseType::kSquish);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[3].header.iReplyTo, s[0].header.iUmsgId);
  EXPECT_EQ(s[0].header.iReplies[1], s[3].header.iUmsgId);
  EXPECT_EQ(Env::host().fileSize(iDir / "fido.SQM"), 24);
}

TEST_F(AreaWriteTest, AReplyFindsItsParentByMsgidNotByChecksumAlone) {
  // Two MSGIDs with one CRC-32: the newer one must not take the reply.
  ASSERT_EQ(crc32Text("2:240/5 0008ddf9"), crc32Text("2:240/5 02008894"));
  iCfg.iLinkOnTheFly = 1;
  Area& a = echo("FIDO", "fido");
  PackedMessage first = message("\x01MSGID: 2:240/5 0008ddf9");
  PackedMessage second = message("\x01MSGID: 2:240/5 02008894");
  PackedMessage reply = message("\x01MSGID: 2:240/6 1\x01REPLY: 2:240/5 0008ddf9");
  // The index finds the newest of equal checksums first, so the search for the reply's parent
  // meets the second message before the first. It has to compare the MSGID text and go on, or s[1]
  // would get the reply.
  for (PackedMessage* m : {&first, &second, &reply}) ASSERT_TRUE(iWriter.storeMessage(a, *m, true).isOk());
  iSession.closeArea(a);
  std::vector<Stored> s = readBase(iDir / "fido", BaseType::kSquish);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].header.iReplyTo, s[0].header.iUmsgId);
  EXPECT_EQ(s[0].header.iReplies[0], s[2].header.iUmsgId);
  EXPECT_EQ(s[1].header.iReplies[0], 0u);
}

TEST_F(AreaWriteTest, AParentWithEveryReplySlotTakenStaysAsItIs) {
  iCfg.iLinkOnTheFly = 1;
  Area& a = echo("FIDO", "fido");
  PackedMessage parent = message("\x01MSGID: 2:240/5 1");
  ASSERT_TRUE(iWriter.storeMessage(a, parent, true).isOk());
  for (int i = 0; i < 10; ++i) {
    PackedMessage r = message("\x01MSGID: 2:240/6 " + std::to_string(100 + i) + "\x01REPLY: 2:240/5 1");
    ASSERT_TRUE(iWriter.storeMessage(a, r, true).isOk());
  }
  iSession.closeArea(a);
  std::vector<Stored> s = readBase(iDir / "fido", BaseType::kSquish);
  ASSERT_EQ(s.size(), 11u);
  // s[0] is the parent and s[1] to s[10] are the replies in the order stored, so slot i has to
  // name s[1 + i]. A later reply must not push out an earlier one.
  for (int i = 0; i < kReplySlots; ++i) EXPECT_EQ(s[0].header.iReplies[i], s[1 + i].header.iUmsgId);
  EXPECT_EQ(s[10].header.iReplyTo, s[0].header.iUmsgId) << "the tenth reply still names its parent";
}

TEST_F(AreaWriteTest, ClosingPrintsOnlyForOpenAreasAndALaterStoreLocksAgain) {
  Area& a = echo("FIDO", "fido");
  ::testing::internal::CaptureStdout();
  iSession.closeArea(a);
  flushConsole();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  PackedMessage m = message("");
  ASSERT_TRUE(iWriter.storeMessage(a, m, true).isOk());
  ::testing::internal::CaptureStdout();
  iSession.closeArea(a);
  flushConsole();
  // The line with the number of mails is absent here, as a message without a MSGID leaves no reply
  // record to count.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Flushing \n");
  EXPECT_FALSE(iSession.isLocked(a));
  ASSERT_TRUE(iWriter.storeMessage(a, m, true).isOk());
  EXPECT_TRUE(iSession.isLocked(a));
  // Held by us: another handle of the base cannot have it.
  std::unique_ptr<MsgArea> other;
  // Opening the base does not need its lock, so a second handle can be had while the session holds
  // it. Its lock() is tried after closeArea, and success there shows that the session let go.
  ASSERT_TRUE(openBase(a.iPath, BaseOpenMode::kExisting, BaseType::kSquish, 0, &other).isOk());
  iSession.closeArea(a);
  EXPECT_TRUE(other->lock()) << "released at close";
  other->unlock();
}

TEST_F(AreaWriteTest, EchomailGoesToTheLinksNotYetInSeenByAndIsStoredWithoutItsAreaLine) {
  // One link for each case: 2:240/5 is the sender, 2:240/6 is already in the SEEN-BY, and only the
  // point 2:241/1.3 is due a copy.
  Area& a = echo("FIDO", "fido", {"2:240/5", "2:240/6", "2:241/1.3"});
  PackedMessage m = message("\x01" "AREA:FIDO\x01MSGID: 2:240/5 1", "Hi\r * Origin: there (2:240/5)");
  m.addSeenBy(NetAddr(2, 240, 6, 0));
  m.addSeenBy(NetAddr(2, 240, 5, 0));
  m.addPath(NetAddr(2, 240, 5, 0));
  // The mask leaves 0x0001 of 0x0381. The low 16 bits of the stored attributes are checked against
  // kAttrPrivate below.
  m.iHeader.iAttr = 0x0381 & 0xFC13;
  Placement r = iWriter.tossEchomail(a, m, NetAddr(2, 240, 5, 0));
  ASSERT_EQ(r.iPlaced, Placed::kStored) << r.iStatus.message();
  EXPECT_EQ(r.iForwarded.size(), 1u);
  iSession.close();

  std::vector<Copy> copies = readPackets(iDir / "out.sq");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].dest, NetAddr(2, 241, 1, 3));
  EXPECT_EQ(copies[0].control, "\x01" "AREA:FIDO\x01MSGID: 2:240/5 1") << "the forwarded copy keeps its tag";
  // SEEN-BY comes out sorted although 6 was added before 5, and gains the new link as 241/1,
  // without its point. PATH keeps its order and gains 240/1 at the end. The net is written again
  // only where it changes.
  EXPECT_EQ(copies[0].seenBy, "\rSEEN-BY: 240/5 6 241/1\r\x01PATH: 240/5 1 \r");

  std::vector<Stored> s = readBase(iDir / "fido", BaseType::kSquish);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].control, "\x01MSGID: 2:240/5 1");
  // The body had no line end after its origin line; the return that opens the SEEN-BY block
  // supplies it. The stored text carries the same lines as the forwarded copy.
  EXPECT_EQ(s[0].text, "Hi\r * Origin: there (2:240/5)\rSEEN-BY: 240/5 6 241/1\r\x01PATH: 240/5 1 \r");
  EXPECT_EQ(s[0].header.iAttr & 0xFFFF, kAttrPrivate);
}

TEST_F(AreaWriteTest, ARefusedSenderForwardsAndStoresNothing) {
  Area& a = echo("FIDO", "fido", {"2:240/6", "2:240/7"});
  PackedMessage m = message("\x01" "AREA:FIDO");
  logged();
  // The sender is neither of the two links, so the toss must stop before either gets a copy,
  // although both would be due one.
  Placement r = iWriter.tossEchomail(a, m, NetAddr(2, 240, 5, 0));
  EXPECT_EQ(r.iPlaced, Placed::kRefused);
  EXPECT_EQ(logged(), "Sender is not linked.\n");
  EXPECT_TRUE(readPackets(iDir / "out.sq").empty());
  EXPECT_FALSE(iSession.isOpen(a));
  EXPECT_EQ(m.controlInfo(), "\x01" "AREA:FIDO") << "the message is left for the bad area as it came";
}

TEST_F(AreaWriteTest, AreasNamingOneBaseShareItsHandle) {
  Area& a = echo("FIDO", "shared");
  Area& b = echo("FIDO.TWIN", "./shared");
  iCfg.iBadArea = std::make_unique<Area>("BAD");
  Area& bad = *iCfg.iBadArea;
  bad.iKind = AreaKind::BAD;
  // The paths shared, ./shared and x/../shared spell one base in three ways, so finding the common
  // handle cannot rest on equal path text.
  bad.iPath = iDir / "x/../shared";
  bad.iBaseType = BaseType::kSquish;
  const int before = Env::get().openFileCount();
  PackedMessage m = message("");
  // Each would wait out the other's lock if it had a handle of its own.
  ASSERT_TRUE(iWriter.storeMessage(a, m, true).isOk());
  ASSERT_TRUE(iWriter.storeMessage(bad, m, true).isOk());
  ASSERT_TRUE(iWriter.storeMessage(b, m, true).isOk());
  EXPECT_EQ(iSession.base(a), iSession.base(bad));
  // One handle: the base's two files, and the notes file the library keeps
  // open beside them once it has written.
  EXPECT_EQ(Env::get().openFileCount(), before + 3);
  // Closing one area must not spoil the base for the others that share it: the bad area stores
  // again afterwards, which makes the fourth message. Only after close() is the file count back
  // where it began.
  iSession.closeArea(a);
  ASSERT_TRUE(iWriter.storeMessage(bad, m, true).isOk());
  iSession.close();
  EXPECT_EQ(Env::get().openFileCount(), before);
  EXPECT_EQ(readBase(iDir / "shared", BaseType::kSquish).size(), 4u);
}

TEST_F(AreaWriteTest, ABusyBaseFailsAsPassingForwardsNothingAndIsWaitedForOnce) {
  Area& a = echo("FIDO", "fido", {"2:240/5", "2:240/6"});
  PackedMessage first = message("");
  ASSERT_TRUE(iWriter.storeMessage(a, first, false).isOk());  // the base exists
  logged();
  test::StandInEnv clock;     // sleeps are only counted
  test::FailEnv busy(clock);
  busy.add(test::squishLocksHeld());
  // Installed after the first store, which needs a lock that can be had. Being declared last, it
  // is undone first, so the previous Env is back before busy and clock are destroyed.
  ScopedEnv scope(busy);
  PackedMessage m = message("\x01" "AREA:FIDO");
  Placement r = iWriter.tossEchomail(a, m, NetAddr(2, 240, 5, 0));
  ASSERT_EQ(r.iPlaced, Placed::kFailed);
  EXPECT_TRUE(mayPass(r.iStatus));
  EXPECT_TRUE(r.iForwarded.empty());
  EXPECT_TRUE(readPackets(iDir / "out.sq").empty());
  const unsigned waited = clock.slept();
  EXPECT_GT(waited, 0u);
  // The session remembers the base as unavailable, so the next store fails at once instead of
  // waiting again. That is why the log below names the lock once but the failed store twice.
  EXPECT_TRUE(iSession.isUnavailable(a));
  Status again = iWriter.storeMessage(a, m, true);
  EXPECT_FALSE(again.isOk());
  EXPECT_TRUE(mayPass(again));
  EXPECT_EQ(clock.slept(), waited) << "no second wait in the same run";
  EXPECT_EQ(logged(),
            "Unable to lock FIDO.\nUnable to store message in area FIDO.\nUnable to store message in area FIDO.\n");
  EXPECT_EQ(readBase(iDir / "fido", BaseType::kSquish).size(), 1u);
}

TEST_F(AreaWriteTest, AFailedWriteIsReportedAndLeavesTheBaseAsItWas) {
  Area& a = echo("FIDO", "fido");
  PackedMessage m = message("");
  ASSERT_TRUE(iWriter.storeMessage(a, m, false).isOk());
  logged();
  {
    // Leaves no room for writes under this base alone; other files can still be written. The inner
    // scope puts the host back before the log and the base are looked at.
    test::FullDiskEnv full(Env::host(), 0, test::pathUnder(iDir / "fido"));  // full for this base
    ScopedEnv scope(full);
    Status st = iWriter.storeMessage(a, m, false);
    EXPECT_FALSE(st.isOk());
    EXPECT_TRUE(mayPass(st)) << st.message();
  }
  EXPECT_EQ(logged(), "Unable to store message in area FIDO.\n");
  EXPECT_EQ(readBase(iDir / "fido", BaseType::kSquish).size(), 1u);
  // A failed write does not bar the area for the rest of the run: once there is room, the same
  // session stores into it again.
  ASSERT_TRUE(iWriter.storeMessage(a, m, false).isOk());
  EXPECT_EQ(readBase(iDir / "fido", BaseType::kSquish).size(), 2u);
}

TEST_F(AreaWriteTest, ABaseThatCannotBeCreatedWillNotPass) {
  Area& a = echo("FIDO", "nodir/x");
  // With a plain file in the place of the directory, trying again later cannot help, so the status
  // must not count as passing. That difference decides whether place() turns to the bad area.
  ASSERT_TRUE(writeFileAtomically(iDir / "nodir", "a file where the directory should be"));
  PackedMessage m = message("");
  Status st = iWriter.storeMessage(a, m, true);
  EXPECT_FALSE(st.isOk());
  EXPECT_FALSE(mayPass(st));
}

// What an area will not take, and a message with no area, goes to the bad
// area, with its AREA line, so the sysop sees there where it was going.
TEST_F(AreaWriteTest, WhatNoAreaTakesIsPlacedInTheBadAreaWithItsAreaLine) {
  iCfg.iBadArea = test::squishArea(iCfg, "BAD", AreaKind::BAD, iDir / "bad");
  Area& bad = *iCfg.iBadArea;
  Area& closed = echo("CLOSED", "closed", {"2:240/6"});
  // The sender is linked here, so this area gets past the sender check and fails at its base. The
  // other link must still get no copy, as the last check of the test shows.
  Area& broken = echo("BROKEN", "nodir/x", {"2:240/5", "2:240/6"});
  ASSERT_TRUE(writeFileAtomically(iDir / "nodir", "a file where the directory should be"));
  struct Case {
    const char* what;
    const Area* area;
    std::string log;
  };
  const Case cases[] = {
      {"a sender the area refuses", &closed, "Sender is not linked.\nUnable to toss into area CLOSED.\n"},
      {"a base that can never be had", &broken, "Unable to store message in area BROKEN.\n"},
      {"no area", nullptr, ""},
  };
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = c.area ? c.area->iTag : "UNKNOWN";
    PackedMessage m = message("\x01" "AREA:" + tag + "\x01MSGID: 2:240/5 1");
    logged();
    Placement r = iWriter.place(c.area, m, NetAddr(2, 240, 5, 0));
    EXPECT_EQ(r.iPlaced, Placed::kStored) << r.iStatus.message();
    EXPECT_EQ(r.iArea, &bad);
    EXPECT_TRUE(r.iForwarded.empty());
    EXPECT_EQ(logged(), c.log);
    std::vector<Stored> s = readBase(iDir / "bad", BaseType::kSquish);
    // The cases share one bad base, so it has to grow by exactly one message each time, and the
    // newest is the last one read.
    ASSERT_EQ(s.size(), ++stored);
    EXPECT_EQ(s.back().control, "\x01" "AREA:" + tag + "\x01MSGID: 2:240/5 1");
  }
  EXPECT_TRUE(readPackets(iDir / "out.sq").empty()) << "nothing forwarded";
}

TEST_F(AreaWriteTest, WithoutABadAreaWhatNoAreaTakesHasNoPlace) {
  Area& closed = echo("CLOSED", "closed", {"2:240/6"});
  // The casts give both elements one type; the loop's braced list could not be deduced from an
  // Area pointer and a bare nullptr.
  for (const Area* area : {static_cast<const Area*>(&closed), static_cast<const Area*>(nullptr)}) {
    PackedMessage m = message("\x01" "AREA:CLOSED");
    logged();
    Placement r = iWriter.place(area, m, NetAddr(2, 240, 5, 0));
    EXPECT_EQ(r.iPlaced, Placed::kNoPlace);
    EXPECT_EQ(r.iArea, nullptr);
    const std::string said = logged();
    // Only the end of the log is compared, because the refused sender writes lines of its own
    // first while the null area does not.
    EXPECT_EQ(said.substr(said.size() - std::strlen("BadArea not found.\n")), "BadArea not found.\n") << said;
  }
  EXPECT_FALSE(iSession.isOpen(closed));
}

TEST_F(AreaWriteTest, AStoreThatMayPassIsNotSentToTheBadArea) {
  iCfg.iBadArea = test::squishArea(iCfg, "BAD", AreaKind::BAD, iDir / "bad");
  Area& a = echo("FIDO", "fido", {"2:240/5", "2:240/6"});
  PackedMessage first = message("");
  ASSERT_TRUE(iWriter.storeMessage(a, first, false).isOk());  // the base exists
  test::StandInEnv clock;  // sleeps are only counted
  test::FailEnv busy(clock);
  busy.add(test::squishLocksHeld());
  ScopedEnv scope(busy);
  PackedMessage m = message("\x01" "AREA:FIDO");
  // The sender is linked and a bad area is configured, so only the passing nature of the failure
  // keeps the message out of it. The caller gets kFailed and can offer the message again later.
  Placement r = iWriter.place(&a, m, NetAddr(2, 240, 5, 0));
  EXPECT_EQ(r.iPlaced, Placed::kFailed);
  EXPECT_TRUE(mayPass(r.iStatus)) << r.iStatus.message();
  EXPECT_EQ(r.iArea, nullptr);
  EXPECT_TRUE(readBase(iDir / "bad", BaseType::kSquish).empty());
}

// A file that holds exactly the records is left as it is (the same file,
// not a copy renamed over it); one that differs anywhere, in the first
// piece that is compared or the last, or in length, is written anew.
TEST(ReplyIndexFile, OnlyAFileThatDiffersIsWrittenAnew) {
  test::TempDir dir("qv-replyindex");
  const std::string file = dir / "a.SQM";
  std::vector<ReplyRecord> records;
  // The product wraps in 32 bits, and as the multiplier is odd, no two checksums are equal. 20000
  // records of 8 bytes make 160000 bytes, enough for a later piece to be compared.
  for (uint32_t i = 0; i < 20000; ++i) records.push_back({i + 1, i * 2654435761u});
  ASSERT_TRUE(saveReplyIndex(file, records));
  FileId first;
  // The file id tells a file left alone from one renamed over it, which equal contents could not
  // show.
  ASSERT_TRUE(Env::host().fileId(file, &first));
  const struct {
    const char* what;
    size_t at;  // the record changed, or past the end: one fewer
    bool rewritten;
  } cases[] = {{"the same", 0, false}, {"the first", 0, true}, {"a later piece", 12345, true},
               {"the last", 19999, true}, {"one fewer", 20000, true}};
  for (const auto& c : cases) {
    std::vector<ReplyRecord> now = records;
    // The position counts only when a rewrite is expected, so "the same" stays untouched despite
    // its 0. Position 20000 is past the end and drops the last record instead of changing one.
    if (c.rewritten && c.at < now.size()) now[c.at].iCrc ^= 1;
    if (c.at >= now.size()) now.pop_back();
    ASSERT_TRUE(saveReplyIndex(file, now)) << c.what;
    FileId id;
    ASSERT_TRUE(Env::host().fileId(file, &id));
    EXPECT_EQ(!(id == first), c.rewritten) << c.what;
    std::string bytes;
    ASSERT_TRUE(readWholeFile(file, &bytes));
    ASSERT_EQ(bytes.size(), now.size() * kReplyRecordSize) << c.what;
    // With all 20000 records the last one starts at byte 159992, and with one fewer at 159984. Its
    // checksum is the second 4 bytes, hence the + 4.
    const size_t last = (now.size() - 1) * kReplyRecordSize;
    EXPECT_EQ(getLe32(reinterpret_cast<const uint8_t*>(bytes.data()) + last + 4), now.back().iCrc) << c.what;
    if (c.rewritten) {
      // Back as it was, for the next case.
      ASSERT_TRUE(saveReplyIndex(file, records));
      // Restoring the records made yet another file, so the id to compare with has to be fetched
      // again.
      ASSERT_TRUE(Env::host().fileId(file, &first));
    }
  }
}

TEST(ReplyIndexFile, RecordsRoundTripSortedAndAPartialRecordIsIgnored) {
  test::TempDir dir("qv-replyindex");
  ReplyIndex index;
  index.add(7, 300);
  index.add(8, 100);
  index.add(9, 300);  // the newest of checksum 300 is met first
  ASSERT_TRUE(saveReplyIndex(dir / "a.SQM", index));
  std::string bytes;
  ASSERT_TRUE(readWholeFile(dir / "a.SQM", &bytes));
  ASSERT_EQ(bytes.size(), 24u);
  // Id 8 comes first although it was added second, because its checksum 100 (0x64) sorts before
  // 300. Both numbers are little-endian, the id before the checksum.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x08\0\0\0\x64\0\0\0", 8));
  ASSERT_TRUE(writeFileAtomically(dir / "a.SQM", bytes + "xyz"));
  ReplyIndex back;
  ASSERT_TRUE(loadReplyIndex(dir / "a.SQM", &back));
  EXPECT_EQ(back.count(), 3u);
  EXPECT_FALSE(back.changed());
  // The probe's id of 0 plays no part; entries are matched by checksum. Getting 9 rather than 7
  // shows that the newest-first order of equal checksums survives saving and loading.
  auto it = back.findFirstEqual(ReplyEntry(0, 300));
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.current()->iUid, 9u);
  ReplyIndex none;
  // A missing file counts as an empty index, not as a failure, so a base without one can still be
  // used.
  EXPECT_TRUE(loadReplyIndex(dir / "missing.SQM", &none));
  EXPECT_EQ(none.count(), 0u);
}

}  // namespace
}  // namespace qv
