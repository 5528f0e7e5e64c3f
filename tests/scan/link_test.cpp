// Reply linking: which message points to which, what is written and what
// is not, the progress lines, the reply-index file, *.MSG bases, and bases
// that cannot be had.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "area/areawrite.h"
#include "area/replyindex.h"
#include "area/session.h"
#include "common/basereader.h"
#include "common/faultenv.h"
#include "common/files.h"
#include "common/killpoints.h"
#include "common/logsink.h"
#include "common/standinenv.h"
#include "common/tempdir.h"
#include "common/testsystem.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"
#include "packet/pktmsg.h"
#include "platform/env.h"
#include "scan/link.h"
#include "support/byteorder.h"
#include "support/crc32.h"

namespace qv {
namespace {

using test::Stored;

std::string msgid(const std::string& v) { return "\x01MSGID: " + v; }
std::string reply(const std::string& v) { return "\x01REPLY: " + v; }

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(iDir.path().empty());
    ASSERT_TRUE(test::setUpSystem(iCfg, iDir));
    iLevel = logLevel();
    setLogLevel(2);
  }
  void TearDown() override { setLogLevel(iLevel); }

  Area& echo(const std::string& tag, BaseType type = BaseType::kSquish) {
    auto a = test::squishArea(iCfg, tag, AreaKind::ECHO, iDir / ("base" + std::to_string(++iBases)));
    a->iBaseType = type;
    Area* p = a.get();
    addArea(iCfg.iEchoAreas, std::move(a));
    return *p;
  }

  // Messages written into the base as an editor writes them, each with its
  // control information; the header's reply fields as given.
  void post(const Area& a, const std::vector<std::string>& controls, uint32_t replyTo = 0,
            const std::vector<uint32_t>& replySlots = {}) {
    std::unique_ptr<MsgArea> base;
    ASSERT_TRUE(openBase(a.iPath, BaseOpenMode::kCreateIfMissing, a.iBaseType, kEchoArea, &base).isOk());
    ASSERT_TRUE(base->lock());
    for (const std::string& control : controls) {
      MsgHeader h;
      h.setFrom("Sysop");
      h.setTo("All");
      h.setSubject("Hi");
      h.iReplyTo = replyTo;
      std::copy(replySlots.begin(), replySlots.end(), h.iReplies);
      std::unique_ptr<MsgHandle> m;
      const std::string text = "Some text\r";
      ASSERT_TRUE(base->openMessage(MsgOpenMode::kCreate, 0, &m).isOk());
      ASSERT_TRUE(m->write(false, &h, text.data(), uint32_t(text.size()), uint32_t(text.size()),
                           uint32_t(control.size()), control.data()));
      ASSERT_TRUE(m->close());
    }
    base->unlock();
    base->close();
  }

  // One LINK of the area in a session of its own, as the command runs it;
  // what it printed in *out.
  LinkTally link(const Area& a, std::string* out = nullptr, bool linkAll = true) {
    ::testing::internal::CaptureStdout();
    LinkTally t;
    {
      WriteSession session(iCfg);
      t = linkArea(iCfg, session, a, linkAll);
      session.closeArea(a);
    }
    flushConsole();
    std::string printed = ::testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return t;
  }

  // Every message of the base, read as the area's own (a *.MSG echo area
  // keeps its high-water mark in 1.msg).
  std::vector<Stored> stored(const Area& a) {
    std::vector<Stored> out;
    std::unique_ptr<MsgArea> base;
    EXPECT_TRUE(openBase(a.iPath, BaseOpenMode::kExisting, a.iBaseType, kEchoArea, &base).isOk());
    for (uint32_t n = 1; base && n <= base->numMessages(); ++n) {
      std::unique_ptr<MsgHandle> h;
      EXPECT_TRUE(base->openMessage(MsgOpenMode::kRead, long(n), &h).isOk());
      if (!h) continue;
      Stored s;
      s.control.assign(h->controlLength() + 1, '\0');
      s.text.assign(h->textLength() + 1, '\0');
      EXPECT_TRUE(h->read(&s.header, 0, uint32_t(s.text.size()), s.text.data(), uint32_t(s.control.size()),
                          s.control.data(), nullptr).isOk());
      s.control.resize(strlen(s.control.c_str()));
      s.text.resize(strlen(s.text.c_str()));
      if (a.iBaseType == BaseType::kMsg) s.header.iUmsgId = h->uid();
      out.push_back(s);
    }
    return out;
  }
  std::string bytes(const Area& a) {
    return test::fileBytes(a.iPath + ".sqd") + "|" + test::fileBytes(a.iPath + ".sqi");
  }
  static std::vector<uint32_t> replies(const MsgHeader& h) {
    return std::vector<uint32_t>(std::begin(h.iReplies), std::end(h.iReplies));
  }
  // The records of the reply-index file, sorted.
  std::vector<std::pair<uint32_t, uint32_t>> indexFile(const Area& a) {
    std::string raw = test::fileBytes(replyIndexFile(a.iPath));
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t at = 0; at + 8 <= raw.size(); at += 8) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(raw.data()) + at;
      out.emplace_back(getLe32(p), getLe32(p + 4));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir iDir{"qv-link"};
  test::CapturedLog iLog;
  SystemConfig iCfg;
  int iLevel = 0;
  int iBases = 0;
};

TEST_F(LinkTest, TwoRepliesAreLinkedBothWaysAndASecondLinkWritesNothing) {
  Area& a = echo("FIDO");
  post(a, {msgid("2:240/5 a"), msgid("2:240/6 b") + reply("2:240/5 a"), reply("2:240/5 a")});
  std::string out;
  LinkTally t = link(a, &out);
  EXPECT_EQ(t.iMessages, 3u);
  EXPECT_EQ(t.iWritten, 3u);
  EXPECT_EQ(out, "\rReading Msg 00001\n\rLinking Msg 00001\n\rWriting Msg 00001\rWriting Msg 00002\rWriting Msg 00003\n"
                 "Flushing \n");
  EXPECT_EQ(iLog.take(), "");

  std::vector<Stored> s = stored(a);
  ASSERT_EQ(s.size(), 3u);
  const uint32_t u1 = s[0].header.iUmsgId, u2 = s[1].header.iUmsgId, u3 = s[2].header.iUmsgId;
  EXPECT_EQ(s[0].header.iReplyTo, 0u);
  EXPECT_EQ(replies(s[0].header), (std::vector<uint32_t>{u2, u3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s[1].header.iReplyTo, u1);
  EXPECT_EQ(s[2].header.iReplyTo, u1);
  for (const Stored& m : {s[1], s[2]}) EXPECT_EQ(replies(m.header), std::vector<uint32_t>(9, 0));
  EXPECT_EQ(s[1].text, "Some text\r") << "texts and control stay as they were";
  EXPECT_EQ(s[1].control, msgid("2:240/6 b") + reply("2:240/5 a"));

  const std::string before = bytes(a);
  t = link(a, &out);
  EXPECT_EQ(t.iWritten, 0u);
  EXPECT_EQ(out, "\rReading Msg 00001\n\rLinking Msg 00001\n\nFlushing \n");
  EXPECT_EQ(bytes(a), before);
}

TEST_F(LinkTest, AParentKeepsNineRepliesInUniqueIdOrderAndEveryReplyPointsToIt) {
  Area& a = echo("FIDO");
  std::vector<std::string> c = {msgid("2:240/5 p")};
  // MSGIDs in an order other than the messages', so the nine kept are the
  // first nine by MSGID, then sorted by unique id.
  const char* ids[] = {"k", "j", "i", "h", "g", "f", "e", "d", "c", "b", "a"};
  for (const char* id : ids) c.push_back(msgid(std::string("2:240/6 ") + id) + reply("2:240/5 p"));
  post(a, c);
  link(a);
  std::vector<Stored> s = stored(a);
  ASSERT_EQ(s.size(), 12u);
  // Messages 12 (a) to 4 (i) are the first nine by MSGID.
  std::vector<uint32_t> kept;
  for (int n = 4; n <= 12; ++n) kept.push_back(s[size_t(n - 1)].header.iUmsgId);
  EXPECT_EQ(replies(s[0].header), kept);
  for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i].header.iReplyTo, s[0].header.iUmsgId) << i;
}

TEST_F(LinkTest, LinksAreRebuiltFromTheControlLinesAlone) {
  Area& a = echo("FIDO");
  // A stale reply-to, a REPLY naming no MSGID, a MSGID differing in case,
  // an empty REPLY that meets an empty MSGID.
  post(a, {msgid("2:240/5 A")}, 77);
  post(a, {reply("2:240/5 gone"), reply("2:240/5 a"), msgid(""), msgid("x") + reply("")}, 99);
  LinkTally t = link(a);
  EXPECT_EQ(t.iWritten, 5u);
  std::vector<Stored> s = stored(a);
  ASSERT_EQ(s.size(), 5u);
  for (int i : {0, 1, 2}) EXPECT_EQ(s[size_t(i)].header.iReplyTo, 0u) << i;
  EXPECT_EQ(replies(s[0].header), std::vector<uint32_t>(9, 0));
  EXPECT_EQ(s[3].header.iReplies[0], s[4].header.iUmsgId);
  EXPECT_EQ(s[4].header.iReplyTo, s[3].header.iUmsgId);
}

// A parent's reply slots as another program may have left them: only what
// differs from the links rebuilt anywhere in the nine slots is written, and
// then the second LINK writes nothing.
TEST_F(LinkTest, OnlyReplySlotsThatDifferAnywhereAreWritten) {
  const uint32_t all = 0xFFFFFFFF;
  const struct {
    std::vector<uint32_t> slots;  // the parent's as stored; its replies are 2 and 3
    bool written;
  } cases[] = {
      {{2, 3}, false},
      {{2, 3, 0, 0, 0, 0, 0, 0, 5}, true},
      {{2, 0, 3}, true},
      {{2}, true},
      {{3, 2}, true},
      {{all, all, all, all, all, all, all, all, all}, true},
  };
  for (const auto& c : cases) {
    Area& a = echo("C" + std::to_string(iBases));
    post(a, {msgid("2:240/5 p")}, 0, c.slots);
    post(a, {reply("2:240/5 p"), reply("2:240/5 p")}, 1);
    std::vector<Stored> s = stored(a);
    ASSERT_EQ(s.size(), 3u);
    ASSERT_EQ(s[1].header.iUmsgId, 2u) << "unique ids from 1";
    ASSERT_EQ(s[2].header.iUmsgId, 3u) << "unique ids from 1";
    LinkTally t = link(a);
    EXPECT_EQ(t.iWritten, c.written ? 1u : 0u) << c.slots.size();
    EXPECT_EQ(replies(stored(a)[0].header), (std::vector<uint32_t>{2, 3, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(link(a).iWritten, 0u);
  }
}

// MSGIDs that begin alike for longer than most comparisons look, of
// different lengths, one a beginning of another.
TEST_F(LinkTest, AReplyFindsExactlyItsMsgIdAmongManyThatBeginAlike) {
  Area& a = echo("FIDO");
  const std::string p = "2:240/5 00000000";
  const std::vector<std::string> ids = {p + "a", p + "ab", p, p + "a\xff", p + "abcdefghij", p + "abcdefghik", "2"};
  const struct {
    std::string reply;
    int parent;  // index into ids, -1 for none
  } cases[] = {
      {p + "a", 0},
      {p + "ab", 1},
      {p, 2},
      {p + "a\xff", 3},
      {p + "abcdefghij", 4},
      {p + "abcdefghik", 5},
      {"2", 6},
      {p + "abcdefghi", -1},
      {p.substr(0, 10), -1},
      {std::string("3").append(p), -1},
      {"", -1},
      {p + "abcdefghijk", -1},
  };
  std::vector<std::string> c;
  for (const std::string& id : ids) c.push_back(msgid(id));
  // Appended: at -O3 GCC 12 warns falsely (-Wrestrict) on "r" + string.
  for (const auto& k : cases) c.push_back(msgid(std::string("r").append(std::to_string(c.size()))) + reply(k.reply));
  post(a, c);
  link(a);
  std::vector<Stored> s = stored(a);
  ASSERT_EQ(s.size(), c.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const uint32_t want = cases[i].parent < 0 ? 0 : s[size_t(cases[i].parent)].header.iUmsgId;
    EXPECT_EQ(s[ids.size() + i].header.iReplyTo, want) << "REPLY " << cases[i].reply;
  }
}

// Enough MSGIDs for the search to go through many stretches of keys: ones
// that differ early, and ones alike for long (two keys for all of them).
TEST_F(LinkTest, EveryReplyFindsItsParentInALargeArea) {
  for (const std::string& alike : {std::string(), std::string("12345678")}) {
    Area& a = echo(alike.empty() ? "EARLY" : "ALIKE");
    constexpr int kParents = 300;
    std::vector<std::string> c;
    auto id = [&](int i) {
      return std::string("2:240/5 ").append(i % 2 ? "A" : "B").append(alike).append(std::to_string(i * 7919 % 100003));
    };
    for (int i = 0; i < kParents; ++i) c.push_back(msgid(id(i)));
    for (int i = 0; i < kParents; ++i) c.push_back(reply(i % 3 == 0 ? id(i) + "x" : id((i * 31) % kParents)));
    post(a, c);
    link(a);
    std::vector<Stored> s = stored(a);
    ASSERT_EQ(s.size(), c.size());
    for (int i = 0; i < kParents; ++i) {
      const uint32_t want = i % 3 == 0 ? 0 : s[size_t((i * 31) % kParents)].header.iUmsgId;
      EXPECT_EQ(s[size_t(kParents + i)].header.iReplyTo, want) << alike << " " << i;
    }
  }
}

// Of messages sharing a MSGID any may be the parent, but one only: every
// reply naming it points to the same one, which records all of them.
TEST_F(LinkTest, RepliesToAMsgIdThatTwoMessagesShareAllGoToOneOfThem) {
  Area& a = echo("FIDO");
  post(a, {reply("2:240/5 twin"), msgid("2:240/5 twin"), msgid("2:240/5 b") + reply("2:240/5 twin"),
           msgid("2:240/5 twin"), reply("2:240/5 twin")});
  link(a);
  std::vector<Stored> s = stored(a);
  ASSERT_EQ(s.size(), 5u);
  const uint32_t parent = s[0].header.iReplyTo;
  ASSERT_TRUE(parent == s[1].header.iUmsgId || parent == s[3].header.iUmsgId) << parent;
  for (int i : {2, 4}) EXPECT_EQ(s[size_t(i)].header.iReplyTo, parent) << i;
  const MsgHeader& chosen = parent == s[1].header.iUmsgId ? s[1].header : s[3].header;
  const MsgHeader& other = parent == s[1].header.iUmsgId ? s[3].header : s[1].header;
  EXPECT_EQ(replies(chosen), (std::vector<uint32_t>{s[0].header.iUmsgId, s[2].header.iUmsgId, s[4].header.iUmsgId, 0,
                                                    0, 0, 0, 0, 0}));
  EXPECT_EQ(replies(other), std::vector<uint32_t>(9, 0));
}

TEST_F(LinkTest, ProgressIsShownForEveryTenthMessage) {
  Area& a = echo("FIDO");
  post(a, std::vector<std::string>(25, msgid("2:240/5 same")));
  std::string out;
  EXPECT_EQ(link(a, &out).iWritten, 0u);
  EXPECT_EQ(out,
            "\rReading Msg 00001\rReading Msg 00011\rReading Msg 00021\n"
            "\rLinking Msg 00001\rLinking Msg 00011\rLinking Msg 00021\n\nFlushing \n");
}

TEST_F(LinkTest, WithoutLinkAllOnlyAnAreaThatReceivedMailIsLinked) {
  Area& quiet = echo("QUIET");
  std::string out;
  LinkTally t = link(quiet, &out, false);
  EXPECT_EQ(t.iMessages, 0u);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(Env::host().exists(quiet.iPath + ".sqd")) << "not even opened";

  Area& fed = echo("FED");
  post(fed, {msgid("m"), reply("m")});
  ::testing::internal::CaptureStdout();
  {
    WriteSession session(iCfg);
    session.noteReceived(fed);
    t = linkArea(iCfg, session, fed, false);
  }
  flushConsole();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.iWritten, 2u);
  EXPECT_EQ(stored(fed)[1].header.iReplyTo, stored(fed)[0].header.iUmsgId);
}

TEST_F(LinkTest, OnTheFlyTheIndexFileIsWrittenAndALaterReplyFindsItsParent) {
  iCfg.iLinkOnTheFly = 1;
  Area& a = echo("FIDO");
  post(a, {msgid("2:240/5 a"), reply("2:240/5 a"), msgid("2:240/5 b")});
  // A stale file from before: replaced whole.
  test::writeBytes(replyIndexFile(a.iPath), std::string(64, '\x07'));
  link(a);
  std::vector<Stored> s = stored(a);
  ASSERT_EQ(s.size(), 3u);
  std::vector<std::pair<uint32_t, uint32_t>> want = {{s[0].header.iUmsgId, crc32Text("2:240/5 a")},
                                                     {s[1].header.iUmsgId, 0u},
                                                     {s[2].header.iUmsgId, crc32Text("2:240/5 b")}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(indexFile(a), want);
  EXPECT_FALSE(Env::host().exists(replyIndexFile(a.iPath) + ".new"));

  // Tossed later: linked to b as it is stored.
  ::testing::internal::CaptureStdout();
  {
    WriteSession session(iCfg);
    AreaWriter writer(iCfg, session);
    PackedMessage m;
    m.iHeader.setTo("All");
    m.iBody = "Reply\r";
    m.setControlInfo(msgid("2:240/7 c") + reply("2:240/5 b"));
    ASSERT_TRUE(writer.storeMessage(a, m, false).isOk());
  }
  flushConsole();
  ::testing::internal::GetCapturedStdout();
  s = stored(a);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[3].header.iReplyTo, s[2].header.iUmsgId);
  EXPECT_EQ(s[2].header.iReplies[0], s[3].header.iUmsgId);
  // And LINK agrees with what was linked on the fly; once more it changes
  // no file at all, the index file included.
  EXPECT_EQ(link(a).iWritten, 0u);
  test::KillEnv counting;
  {
    ScopedEnv use(counting);
    EXPECT_EQ(link(a).iWritten, 0u);
  }
  EXPECT_EQ(counting.changes(), 0) << counting.lastRefused();
}

TEST_F(LinkTest, AMsgBaseKeepsOneReplyAndASecondLinkWritesNothing) {
  Area& a = echo("MSGS", BaseType::kMsg);
  ASSERT_TRUE(Env::host().makeDir(a.iPath));
  post(a, {msgid("2:240/5 a"), reply("2:240/5 a"), reply("2:240/5 a"), msgid("2:240/5 b")});
  LinkTally t = link(a);
  EXPECT_EQ(t.iWritten, 3u);
  std::vector<Stored> s = stored(a);
  ASSERT_EQ(s.size(), 4u);
  // The file numbers stand for the unique ids; 1.msg is the high-water mark.
  EXPECT_EQ(s[0].header.iReplies[0], 3u);
  EXPECT_EQ(s[1].header.iReplyTo, 2u);
  EXPECT_EQ(s[2].header.iReplyTo, 2u);
  EXPECT_EQ(s[3].header.iReplyTo, 0u);

  std::vector<std::string> before;
  for (int n = 1; n <= 5; ++n) before.push_back(test::fileBytes(a.iPath + "/" + std::to_string(n) + ".msg"));
  EXPECT_EQ(link(a).iWritten, 0u);
  for (int n = 1; n <= 5; ++n)
    EXPECT_EQ(test::fileBytes(a.iPath + "/" + std::to_string(n) + ".msg"), before[size_t(n - 1)]) << n;
}

TEST_F(LinkTest, AMessageThatCannotBeReadIsSaidAndTakesNoPart) {
  Area& a = echo("FIDO");
  post(a, {msgid("p"), msgid("q") + reply("p"), reply("q"), reply("p")});
  // The second frame's signature spoilt: its reply and the one to it are lost.
  const std::string sqi = test::fileBytes(a.iPath + ".sqi");
  const uint32_t frame = getLe32(reinterpret_cast<const uint8_t*>(sqi.data()) + 12);
  std::string sqd = test::fileBytes(a.iPath + ".sqd");
  sqd[frame] ^= 0x55;
  test::writeBytes(a.iPath + ".sqd", sqd);
  LinkTally t = link(a);
  EXPECT_EQ(t.iMessages, 4u);
  EXPECT_EQ(t.iWritten, 2u) << "the parent and its one readable reply";
  const std::string log = iLog.take();
  EXPECT_EQ(log.rfind("Unable to read message 2 of area FIDO, not linked: ", 0), 0u) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  EXPECT_EQ(test::fileBytes(a.iPath + ".sqd").substr(frame, 28 + 238), sqd.substr(frame, 28 + 238))
      << "nothing written to it";
  std::unique_ptr<MsgArea> base;
  ASSERT_TRUE(openBase(a.iPath, BaseOpenMode::kExisting, a.iBaseType, kEchoArea, &base).isOk());
  auto header = [&](uint32_t n) {
    std::unique_ptr<MsgHandle> h;
    MsgHeader hd;
    EXPECT_TRUE(base->openMessage(MsgOpenMode::kRead, long(n), &h).isOk()) << n;
    if (h) {
      EXPECT_TRUE(h->read(&hd, 0, 0, nullptr, 0, nullptr, nullptr).isOk());
    }
    return hd;
  };
  EXPECT_EQ(header(1).iReplies[0], header(4).iUmsgId);
  EXPECT_EQ(header(1).iReplies[1], 0u);
  EXPECT_EQ(header(3).iReplyTo, 0u);
  EXPECT_EQ(header(4).iReplyTo, header(1).iUmsgId);
}

TEST_F(LinkTest, ABaseLockedByAnotherProgramIsLeftAsItIs) {
  Area& a = echo("FIDO");
  post(a, {msgid("m"), reply("m")});
  const std::string before = bytes(a);
  {
    test::StandInEnv clock;
    test::FailEnv busy(clock);
    busy.add(test::squishLocksHeld());
    ScopedEnv use(busy);
    LinkTally t = link(a);
    EXPECT_TRUE(t.iSkippedLocked);
    EXPECT_EQ(t.iMessages, 0u);
  }
  EXPECT_EQ(iLog.take(), "Unable to lock FIDO\n");
  EXPECT_EQ(bytes(a), before);
  EXPECT_EQ(link(a).iWritten, 2u);
}

TEST_F(LinkTest, AnAreaThatCannotBeOpenedIsSaidAndAnotherKindIsLeftAlone) {
  test::writeBytes(iDir / "plain", "not a directory");
  Area& a = echo("NOWHERE");
  a.iPath = iDir / "plain/fido";
  EXPECT_EQ(link(a).iMessages, 0u);
  const std::string log = iLog.take();
  EXPECT_EQ(log.rfind("Unable to open area NOWHERE: ", 0), 0u) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;

  auto net = test::squishArea(iCfg, "NETMAIL", AreaKind::NET, iDir / "netmail");
  post(*net, {msgid("m"), reply("m")});
  const std::string before = bytes(*net);
  EXPECT_EQ(link(*net).iMessages, 0u);
  EXPECT_EQ(bytes(*net), before);
  EXPECT_EQ(iLog.take(), "");
}

}  // namespace
}  // namespace qv
