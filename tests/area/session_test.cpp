// The write session: the bases of a command's areas, shared by the areas
// that name them, closed in list order at the end; the flush point and the
// verdict it gives each packet.
#include "area/session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/faultenv.h"
#include "common/tempdir.h"
#include "common/testsystem.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"

namespace qv {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::setUpSystem(iCfg, iDir)); }

  Area& add(AreaList* list, const std::string& tag, AreaKind kind, const std::string& base) {
    auto a = test::squishArea(iCfg, tag, kind, iDir / base);
    Area* p = a.get();
    if (list)
      addArea(*list, std::move(a));
    else
      (kind == AreaKind::BAD ? iCfg.iBadArea : iCfg.iDupeArea) = std::move(a);
    return *p;
  }
  // Opened, locked, with its reply index in use, as area writing leaves it.
  void openFully(WriteSession& s, const Area& a) {
    ASSERT_TRUE(s.openArea(a).isOk());
    ASSERT_TRUE(s.lockArea(a).isOk());
    s.replyIndex(a);
  }
  // Whether another program could take the base's lock now.
  bool lockFree(const std::string& base) {
    std::unique_ptr<MsgArea> other;
    if (!openBase(iDir / base, BaseOpenMode::kExisting, BaseType::kSquish, 0, &other).isOk()) return false;
    bool free = other->lock();
    if (free) other->unlock();
    other->close();
    return free;
  }

  test::TempDir iDir{"qv-session"};
  SystemConfig iCfg;
};

TEST_F(SessionTest, CloseLetsGoOfEveryAreaAndIsHarmlessTwice) {
  WriteSession s(iCfg);
  Area& a = add(&iCfg.iEchoAreas, "A", AreaKind::ECHO, "a");
  Area& b = add(&iCfg.iEchoAreas, "B", AreaKind::ECHO, "b");
  Area& n = add(&iCfg.iNetAreas, "NETMAIL", AreaKind::NET, "net");
  Area& bad = add(nullptr, "BAD", AreaKind::BAD, "bad");
  Area& dupe = add(nullptr, "DUPE", AreaKind::DUPE, "dupe");
  for (Area* area : {&a, &b, &n, &bad, &dupe}) openFully(s, *area);
  EXPECT_FALSE(lockFree("a"));
  ::testing::internal::CaptureStdout();
  s.close();
  s.close();
  flushConsole();
  // Each area closes once: "Flushing" and its reply index count, in order.
  std::string fiveTimes;
  for (int i = 0; i < 5; ++i) fiveTimes += "Flushing \n0 Mails\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), fiveTimes);
  for (Area* area : {&a, &b, &n, &bad, &dupe}) {
    EXPECT_FALSE(s.isOpen(*area)) << area->iTag;
    EXPECT_FALSE(s.isLocked(*area)) << area->iTag;
  }
  for (const char* base : {"a", "b", "net", "bad", "dupe"}) EXPECT_TRUE(lockFree(base)) << base;
}

TEST_F(SessionTest, AreasOfOneBaseShareItsHandleUntilTheLastCloses) {
  WriteSession s(iCfg);
  Area& a = add(&iCfg.iEchoAreas, "A", AreaKind::ECHO, "shared");
  Area& b = add(&iCfg.iEchoAreas, "B", AreaKind::ECHO, "shared");
  openFully(s, a);
  openFully(s, b);
  EXPECT_EQ(s.base(a), s.base(b));
  EXPECT_EQ(&s.replyIndex(a), &s.replyIndex(b));
  ::testing::internal::CaptureStdout();
  s.closeArea(a);
  flushConsole();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Flushing \n") << "the index waits for the last area";
  EXPECT_TRUE(s.isOpen(b));
  EXPECT_FALSE(lockFree("shared")) << "b still holds the lock";
  ::testing::internal::CaptureStdout();
  s.closeArea(b);
  flushConsole();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Flushing \n0 Mails\n");
  EXPECT_TRUE(lockFree("shared"));
}

// The verdicts of a flush point: a packet that gave nothing or everything
// may go; a stopped one keeps its rest; a packet whose base lost what it
// held keeps those messages; after an outbound loss every packet that gave
// stays whole.
TEST_F(SessionTest, FlushGivesEachPacketItsVerdict) {
  WriteSession s(iCfg);
  Area& a = add(&iCfg.iEchoAreas, "A", AreaKind::ECHO, "a");
  Area& b = add(&iCfg.iEchoAreas, "B", AreaKind::ECHO, "b");
  auto packet = [](const char* path, std::vector<const Area*> placed, bool stopped) {
    TossedPacket t;
    t.iPath = path;
    t.iResult = PacketResult::kTossed;
    t.iSize = 100;
    for (const Area* area : placed) {
      PlacedMessage m;
      m.iArea = area;
      t.iPlaced.push_back(m);
    }
    t.iStopped = stopped;
    if (stopped) t.iStopReason = Status::error(Status::Code::kBusy, "busy");
    return t;
  };
  using Kind = PacketVerdict::Kind;

  s.record(packet("empty", {}, false));
  s.record(packet("whole", {&a, &b}, false));
  s.record(packet("stopped", {&a}, true));
  s.baseLost(b, Status::error(Status::Code::kNoSpace, "full"));
  s.record(packet("lost", {&a, &b, &a}, false));
  std::vector<PacketVerdict> v = s.flush();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].iKind, Kind::kDone);
  EXPECT_EQ(v[1].iKind, Kind::kKeepRest) << "b's loss covers every packet since the last flush point";
  EXPECT_EQ(v[1].iKeep, (std::vector<bool>{false, true}));
  EXPECT_EQ(v[2].iKind, Kind::kKeepRest);
  EXPECT_EQ(v[2].iWhy.message(), "busy");
  EXPECT_EQ(v[3].iKeep, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(v[3].iPacket.iPath, "lost");

  // Losses are forgotten at the flush point.
  s.record(packet("after", {&b}, false));
  v = s.flush();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].iKind, Kind::kDone);

  s.record(packet("nothing", {}, false));
  s.record(packet("gave", {&a}, false));
  s.outboundLost(Status::error(Status::Code::kIoError, "cannot write"));
  v = s.flush();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].iKind, Kind::kDone) << "what gave nothing lost nothing";
  EXPECT_EQ(v[1].iKind, Kind::kKeepWhole);
  EXPECT_EQ(v[1].iWhy.message(), "cannot write");
}

TEST_F(SessionTest, AFlushIsDueOnceTheInboundLimitIsReached) {
  HoldLimits limits;
  limits.iInboundBytes = 250;
  WriteSession s(iCfg, limits);
  TossedPacket t;
  t.iSize = 200;
  s.record(t);
  EXPECT_FALSE(s.flushDue());
  s.record(t);
  EXPECT_TRUE(s.flushDue());
  s.flush();
  EXPECT_FALSE(s.flushDue());
}

// A host whose process may hold only this many files open.
class OpenFileLimitEnv : public EnvWrapper {
 public:
  explicit OpenFileLimitEnv(int limit, Env& target = Env::host()) : EnvWrapper(target), iLimit(limit) {}
  int openFileLimit() override { return iLimit; }

 private:
  int iLimit;
};

// One message into the area's base, held as a toss holds it.
void storeOne(WriteSession& s, const Area& a) {
  ASSERT_TRUE(s.openArea(a).isOk());
  ASSERT_TRUE(s.lockArea(a).isOk());
  std::unique_ptr<MsgHandle> h;
  ASSERT_TRUE(s.base(a)->openMessage(MsgOpenMode::kCreate, 0, &h).isOk());
  MsgHeader hdr;
  hdr.setSubject("held");
  ASSERT_TRUE(h->write(false, &hdr, "text\r", 5, 5, 0, nullptr));
  ASSERT_TRUE(h->close());
}

// Near the open-file limit the least recently used bases are written out and
// closed before another opens; the packets recorded before get their
// verdicts at the next flush point, and nothing held is lost.
TEST_F(SessionTest, BasesBeyondTheOpenFileLimitMakeRoomByClosingTheLeastUsed) {
  std::vector<Area*> areas;
  for (int i = 0; i < 12; ++i)
    areas.push_back(&add(&iCfg.iEchoAreas, "A" + std::to_string(i), AreaKind::ECHO, "a" + std::to_string(i)));
  // Room for four bases beside what the rest of a run needs.
  OpenFileLimitEnv env(Env::host().openFileCount() + 64 + 4 * 2);
  {
    ScopedEnv use(env);
    WriteSession s(iCfg);
    s.setBuffered(true);
    TossedPacket first;
    first.iPath = "first";
    first.iResult = PacketResult::kTossed;
    s.record(first);
    for (Area* a : areas) {
      storeOne(s, *a);
      int open = 0;
      for (Area* b : areas) open += s.isOpen(*b);
      EXPECT_LE(open, 4) << a->iTag;
      EXPECT_TRUE(s.isOpen(*a));
    }
    EXPECT_FALSE(s.isOpen(*areas[0])) << "the least recently used went first";
    EXPECT_TRUE(lockFree("a0"));
    std::vector<PacketVerdict> v = s.flush();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].iPacket.iPath, "first");
    EXPECT_EQ(v[0].iKind, PacketVerdict::Kind::kDone);
    s.setBuffered(false);
  }
  for (int i = 0; i < 12; ++i) {
    std::unique_ptr<MsgArea> base;
    ASSERT_TRUE(openBase(iDir / ("a" + std::to_string(i)), BaseOpenMode::kExisting, BaseType::kSquish, 0, &base));
    EXPECT_EQ(base->numMessages(), 1u) << i;
  }
}

// Files opened elsewhere took the room: the open is tried again once the
// other bases are closed; a base that still does not open says why.
TEST_F(SessionTest, TooManyOpenFilesClosesOtherBasesAndThenNamesTheCause) {
  Area& a = add(&iCfg.iEchoAreas, "A", AreaKind::ECHO, "a");
  Area& b = add(&iCfg.iEchoAreas, "B", AreaKind::ECHO, "b");
  Area& c = add(&iCfg.iEchoAreas, "C", AreaKind::ECHO, "c");
  Area& d = add(&iCfg.iEchoAreas, "D", AreaKind::ECHO, "d");
  test::FailEnv env;
  WriteSession s(iCfg);
  {
    ScopedEnv use(env);
    for (Area* x : {&a, &b, &c}) ASSERT_TRUE(s.openArea(*x).isOk());
    env.add({.kinds = test::CallKind::kOpenWrite, .where = test::pathEndsWith("d.sqd"), .error = EMFILE});
    EXPECT_TRUE(s.openArea(d).isOk());
    EXPECT_FALSE(s.isOpen(a)) << "the least used made room";
    EXPECT_TRUE(s.isOpen(c)) << "the last used stays";
    s.closeArea(d);
    env.clear();
    env.add({.kinds = test::CallKind::kOpenWrite | test::CallKind::kOpenRead, .where = test::pathEndsWith("d.sqd"),
             .times = test::Fault::kOnward, .error = EMFILE});
    Status st = s.openArea(d);
    ASSERT_FALSE(st);
    EXPECT_NE(st.message().find("too many open files"), std::string::npos) << st.message();
    EXPECT_TRUE(mayPass(st)) << "a later run opens it";
    EXPECT_FALSE(s.isOpen(d));
  }
  s.close();
}

// A flush point whose copies could not be written takes back what every
// base stored since the last one, the messages of a *.MSG area (written at
// once, one file each) as well as a Squish base's held ones: the packets
// stay for the next run, and it stores nothing twice.
TEST_F(SessionTest, AFailedFlushTakesBackTheMessagesOfEveryKindOfBase) {
  Area& sq = add(&iCfg.iEchoAreas, "SQ", AreaKind::ECHO, "sq");
  auto m = test::squishArea(iCfg, "MSG", AreaKind::ECHO, iDir / "msg");
  m->iBaseType = BaseType::kMsg;
  Area& msg = *m;
  addArea(iCfg.iEchoAreas, std::move(m));
  WriteSession s(iCfg);
  s.setBuffered(true);
  for (Area* a : {&sq, &msg}) storeOne(s, *a);
  TossedPacket t;
  t.iPath = "first";
  t.iResult = PacketResult::kTossed;
  for (Area* a : {&sq, &msg}) {
    PlacedMessage p;
    p.iArea = a;
    t.iPlaced.push_back(p);
  }
  s.record(t);
  ASSERT_EQ(s.flush()[0].iKind, PacketVerdict::Kind::kDone);
  for (Area* a : {&sq, &msg}) storeOne(s, *a);
  t.iPath = "second";
  s.record(t);
  s.outboundLost(Status::error(Status::Code::kNoSpace, "the disk is full"));
  std::vector<PacketVerdict> v = s.flush();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].iKind, PacketVerdict::Kind::kKeepWhole);
  s.setBuffered(false);
  s.close();
  for (auto [path, type] : {std::pair{"sq", BaseType::kSquish}, std::pair{"msg", BaseType::kMsg}}) {
    std::unique_ptr<MsgArea> base;
    ASSERT_TRUE(openBase(iDir / path, BaseOpenMode::kExisting, type, kEchoArea, &base));
    EXPECT_EQ(base->numMessages(), 1u) << path << ": only the message of the packet that went";
  }
}

// Bases closed inside a packet (the open-file limit) wrote out what the
// packet gave so far, copies and messages. When the copies after that
// cannot be written, or a base cannot write what it held since, only the
// rest of the packet is kept (after an outbound loss its copies count as
// not made): each message is in its base or kept, never both, and the next
// run repeats nothing.
TEST_F(SessionTest, AfterAWritePointInsideAPacketALossKeepsOnlyTheRest) {
  Area& bad = add(nullptr, "BAD", AreaKind::BAD, "bad");
  struct Case {
    const char* what;
    bool outboundLost;  // else the base of the last message cannot write it
  } cases[] = {
      {"the copies could not be written", true},
      {"a base could not write what it held", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Areas of their own for each case.
    std::vector<Area*> areas;
    std::vector<std::string> bases;
    for (int i = 0; i < 6; ++i) {
      bases.push_back("r" + std::to_string(round) + "a" + std::to_string(i));
      areas.push_back(&add(&iCfg.iEchoAreas, "R" + std::to_string(round) + "A" + std::to_string(i), AreaKind::ECHO,
                           bases.back()));
    }
    ++round;
    // The packet's messages: one for each area, then one more for the
    // fifth, whose base stays open across the last write point.
    const std::vector<int> order = {0, 1, 2, 3, 4, 5, 4};
    test::FailEnv fail;
    // Room for two bases beside what the rest of a run needs.
    OpenFileLimitEnv env(Env::host().openFileCount() + 64 + 2 * 2, fail);
    std::vector<bool> keep;
    {
      ScopedEnv use(env);
      WriteSession s(iCfg);
      s.setBuffered(true);
      // An earlier packet, whole in the bad area.
      storeOne(s, bad);
      TossedPacket before;
      before.iPath = "before";
      before.iResult = PacketResult::kTossed;
      before.iPlaced.push_back(PlacedMessage{.iArea = &bad});
      s.record(before);
      // Each message with a copy for a link.
      TossedPacket t;
      t.iPath = "inside";
      t.iResult = PacketResult::kTossed;
      for (int i : order) {
        storeOne(s, *areas[i]);
        t.iPlaced.push_back(
            PlacedMessage{.iArea = areas[i], .iFirstLink = uint32_t(t.iLinks.size()), .iLinkCount = 1});
        t.iLinks.push_back(NetAddr(2, 240, 7, 0));
      }
      s.record(t);
      if (c.outboundLost)
        s.outboundLost(Status::error(Status::Code::kNoSpace, "the disk is full"));
      else
        fail.add({.kinds = test::CallKind::kWrite, .where = test::pathEndsWith(bases[4] + ".sqd"),
                  .times = test::Fault::kOnward, .error = ENOSPC});
      std::vector<PacketVerdict> v = s.flush();
      fail.clear();
      ASSERT_EQ(v.size(), 2u);
      EXPECT_EQ(v[0].iKind, PacketVerdict::Kind::kDone) << "settled at the first write point";
      EXPECT_EQ(v[1].iKind, PacketVerdict::Kind::kKeepRest);
      keep = v[1].iKeep;
      ASSERT_EQ(keep.size(), order.size());
      for (size_t i = 0; i < keep.size(); ++i) {
        // A kept message's copy went back with the outbound; after a base's
        // loss it stands, and the kept message says so.
        EXPECT_EQ(v[1].iPacket.iPlaced[i].iLinkCount, keep[i] && c.outboundLost ? 0u : 1u) << i;
      }
      s.setBuffered(false);
    }
    std::vector<uint32_t> expected(areas.size(), 0);
    for (size_t m = 0; m < order.size(); ++m) expected[size_t(order[m])] += keep[m] ? 0 : 1;
    for (size_t i = 0; i < areas.size(); ++i) {
      std::unique_ptr<MsgArea> base;
      ASSERT_TRUE(openBase(iDir / bases[i], BaseOpenMode::kCreateIfMissing, BaseType::kSquish, kEchoArea, &base));
      EXPECT_EQ(base->numMessages(), expected[i]) << "base " << i << ": each message in it or kept, once";
    }
    // The write points wrote the first ones out; after the last one, the
    // fifth base's second message was held.
    EXPECT_FALSE(keep[0]);
    EXPECT_TRUE(keep[6]);
    EXPECT_FALSE(keep[4]) << "written out at the last write point";
  }
}

}  // namespace
}  // namespace qv
