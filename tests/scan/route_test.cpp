// Netmail routing of one net area: the routing condition, the target, the
// address lines, file attaches, deletions, and what happens when a copy,
// an attach, a mark or the base itself cannot be had.
#include "scan/route.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "area/session.h"
#include "common/basereader.h"
#include "common/faultenv.h"
#include "common/standinenv.h"
#include "common/files.h"
#include "common/logsink.h"
#include "common/tempdir.h"
#include "common/watchenv.h"
#include "common/testsystem.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "outbound/flowfile.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"
#include "platform/env.h"

namespace qv {
namespace {

using test::readBase;
using test::Stored;

// One routed copy as its bare packet holds it.
struct Routed {
  // The address in the packet's own header, where the copy is sent next. The message's addresses
  // are in header and can differ from it when the mail is routed.
  NetAddr packetDest;
  MsgHeader header;
  std::string control, body;
};

// The ? leaves the first letter of the extension open, since it tells the flavour. Files are read
// through the host, past any environment a test installed. A packet that cannot be opened is
// passed over and one that breaks off ends its loop, so a test has to check the number of copies
// and not just their contents.
std::vector<Routed> routedCopies(const std::string& dir) {
  std::vector<Routed> out;
  for (const std::string& name : Env::host().findFiles(dir, "*.?KT")) {
    PacketFile pkt;
    if (!pkt.openForReading(joinPath(dir, name))) continue;
    PackedMessage m;
    while (readPackedMessage(pkt, m).iOutcome == ReadOutcome::kMessage)
      out.push_back({pkt.destination(), m.iHeader, m.controlInfo(), m.iBody + m.getSeenByText()});
  }
  return out;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Files whose path holds a part fail as the host's can, from the moment
// the host is installed; sleeps pass at once and are only counted.
class BaseFaults : public test::FailEnv {
 public:
  enum class Fault { kBusy, kFull };
  BaseFaults() : test::FailEnv(iStandIn) {}
  // kBusy fails the locks alone, with EAGAIN, and kFull the writes alone, with ENOSPC; opening and
  // reading go on. The part is matched anywhere in the path: netmail.sq takes in both .sqd and
  // .sqi, out.sq each packet in that directory.
  void failFiles(const std::string& part, Fault fault) {
    add({.kinds = fault == Fault::kBusy ? test::CallKinds(test::CallKind::kLock) : test::CallKind::kWrite,
         .where = test::pathLike("*" + part + "*"),
         .times = test::Fault::kOnward,
         .error = fault == Fault::kBusy ? EAGAIN : ENOSPC});
  }
  unsigned slept() const { return iStandIn.slept(); }

 private:
  test::StandInEnv iStandIn;
};

// Each write into the base looks at the work directory first: the copy of
// the message it marks must be there already.
class MarkWatch : public EnvWrapper {
 public:
  explicit MarkWatch(std::string workDir) : EnvWrapper(Env::host()), iWorkDir(std::move(workDir)) {}
  class Watched : public FileWrapper {
   public:
    Watched(std::unique_ptr<File> f, MarkWatch& w) : FileWrapper(std::move(f)), iWatch(w) {}
    // The look comes before the write is passed on, so it records the disk as it was when the base
    // was about to change. writeAt() does the same, as a write may come either way.
    bool write(const void* b, size_t n) override {
      iWatch.look();
      return FileWrapper::write(b, n);
    }
    bool writeAt(uint64_t o, const void* b, size_t n) override {
      iWatch.look();
      return FileWrapper::writeAt(o, b, n);
    }

   private:
    MarkWatch& iWatch;
  };
  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e, OpenRule r) override {
    std::unique_ptr<File> f = EnvWrapper::open(p, m, e, r);
    if (f && p.find("netmail.sq") != std::string::npos) return std::make_unique<Watched>(std::move(f), *this);
    return f;
  }
  // The bytes of the bare packets on disk at each write into the base.
  void look() {
    // Sizes come from the host, so bytes that still sit in a buffer of the program do not count. A
    // copy held there would be lost if the program died after the mark.
    int64_t bytes = 0;
    for (const std::string& name : Env::host().findFiles(iWorkDir, "*.?KT"))
      bytes += Env::host().fileSize(joinPath(iWorkDir, name));
    iSeen.push_back(bytes);
  }
  std::string iWorkDir;
  std::vector<int64_t> iSeen;
};

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(iDir.path().empty());
    ASSERT_TRUE(test::setUpSystem(iCfg, iDir));
    setLogLevel(2);
    auto a = test::squishArea(iCfg, "NETMAIL", AreaKind::NET, iDir / "netmail");
    iNet = a.get();
    addArea(iCfg.iNetAreas, std::move(a));
    startup(2);
  }
  void TearDown() override { shutdown(); }

  // A link with route entries, each read against 0:0/0.0.
  Node& link(const char* address, std::vector<const char*> entries = {}) {
    Node& n = findOrCreateNode(iCfg.iLinks, NetAddr(address));
    for (const char* e : entries) {
      NetAddr p;
      EXPECT_TRUE(p.parse(e));
      n.iRouteEntries.insert(std::make_unique<NetAddr>(p));
    }
    return n;
  }

  // A netmail written by an editor: from 2:240/1 unless said otherwise.
  uint32_t post(uint32_t attr, const RawAddr& dest, const std::string& subject = "Hello",
                const std::string& to = "Sysop", const std::string& control = "",
                const RawAddr& orig = RawAddr{2, 240, 1, 0}) {
    // The checks are EXPECT because ASSERT returns without a value and cannot stand in a function
    // that returns one. So base and m are tested by hand where they could be null, and 0 comes
    // back when there is no message.
    std::unique_ptr<MsgArea> base;
    EXPECT_TRUE(openBase(iNet->iPath, BaseOpenMode::kCreateIfMissing, iNet->iBaseType, 0, &base));
    if (!base) return 0;
    EXPECT_TRUE(base->lock());
    MsgHeader h;
    h.iAttr = attr;
    h.setFrom("Joe Local");
    h.setTo(to.c_str());
    h.setSubject(subject.c_str());
    h.iOrig = orig;
    h.iDest = dest;
    const std::string text = "Hi there\r";
    std::unique_ptr<MsgHandle> m;
    EXPECT_TRUE(base->openMessage(MsgOpenMode::kCreate, 0, &m).isOk());
    EXPECT_TRUE(m && m->write(false, &h, text.data(), uint32_t(text.size()), uint32_t(text.size()),
                              uint32_t(control.size()), control.data()));
    uint32_t uid = m ? m->uid() : 0;
    if (m) {
      EXPECT_TRUE(m->close());
    }
    base->unlock();
    EXPECT_TRUE(base->close());
    return uid;
  }

  // One ROUTE of the net area, the area closed after it.
  RouteTally route(Env* env = nullptr) {
    // Stays installed until the return, so session and router also end under it, while the checks
    // in the test see the former environment again.
    std::unique_ptr<ScopedEnv> scoped;
    if (env) scoped = std::make_unique<ScopedEnv>(*env);
    ::testing::internal::CaptureStdout();
    RouteTally tally;
    {
      // The block ends the session before the console text is fetched, so output from its end is
      // still captured. The tally is copied out because the router goes with the block.
      WriteSession session(iCfg);
      NetmailRouter router(iCfg, session);
      router.routeArea(*iNet);
      session.closeArea(*iNet);
      tally = router.tally();
    }
    std::fflush(stdout);
    iConsole = ::testing::internal::GetCapturedStdout();
    return tally;
  }
  // One ROUTE while the files whose path holds part fail so.
  RouteTally routeFailing(const std::string& part, BaseFaults::Fault fault) {
    // The faults last for this one call; a route() after it runs without them and shows what the
    // failed run left to be done.
    BaseFaults env;
    env.failFiles(part, fault);
    return route(&env);
  }

  std::vector<Stored> stored() const { return readBase(iNet->iPath); }
  std::vector<Routed> copies() const { return routedCopies(iDir / "out.sq"); }
  std::string flow(const std::string& name) const { return test::fileBytes(iDir / ("out/" + name)); }

  // A file that an attach may name.
  std::string file(const std::string& name) {
    const std::string path = iDir / name;
    auto f = Env::host().open(path, OpenMode::kTruncate);
    EXPECT_TRUE(f && f->write("data", 4) && f->close());
    return path;
  }

  test::TempDir iDir{"qv-route"};
  SystemConfig iCfg;
  Area* iNet = nullptr;
  test::CapturedLog iLog;
  std::string iConsole;
};

constexpr RawAddr kPoint{2, 241, 10, 4};

struct TargetCase {
  const char* name;
  uint32_t attr;
  const char* target;  // the packet's destination
  char flavour;        // of the packet name: 'O' normal, 'C', 'H'
};

TEST_F(RouteTest, TheTargetFollowsCrashHoldAndTheRouteTable) {
  const TargetCase cases[] = {
      {"routed for the link of the route entry", kAttrLocal, "2:241/1", 'O'},
      {"crash goes to the destination's node", kAttrLocal | kAttrCrash, "2:241/10", 'C'},
      {"hold waits for the destination itself", kAttrLocal | kAttrHold, "2:241/10.4", 'H'},
  };
  link("2:241/1", {"2:241/*.*"});
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Env::host().removeTree(iDir / "out.sq") && Env::host().makeDir(iDir / "out.sq"));
    // The results are not checked, since on the first pass there is no base to remove. With base
    // and packets gone, each pass has one message and one copy.
    Env::host().remove(iNet->iPath + ".sqd");
    Env::host().remove(iNet->iPath + ".sqi");
    post(c.attr, kPoint);
    iLog.take();
    RouteTally t = route();
    EXPECT_EQ(t.iRouted, 1u);
    std::vector<Routed> out = copies();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].packetDest.toString(), c.target);
    // The message is for point 4, so TOPT is needed whichever system the packet goes to. The
    // sender 2:240/1 is no point, hence no FMPT, and both ends are in zone 2, hence no INTL.
    EXPECT_EQ(out[0].control, "\x01TOPT 4") << "one TOPT, no INTL in the main zone, no FMPT";
    EXPECT_EQ(out[0].header.iAttr & 0x01CC, 0u);
    std::vector<std::string> names = Env::host().findFiles(iDir / "out.sq", "*.?KT");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0][names[0].size() - 3], c.flavour);
    EXPECT_NE(iLog.text().find(std::string("Mail from 'Joe Local' to 'Sysop' subject 'Hello' routed via ") + c.target +
                               "."),
              std::string::npos)
        << iLog.text();
    std::vector<Stored> s = stored();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].header.iAttr & kAttrSent);
  }
}

TEST_F(RouteTest, WithoutARouteTheDestinationItselfAfterTheImprovingPatterns) {
  link("2:240/5", {"1:*"});
  link("2:240/7", {"2:999/*", "3:*"});
  post(kAttrLocal, RawAddr{2, 250, 3, 0});
  route();
  std::vector<Routed> out = copies();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packetDest.toString(), "2:250/3");
  EXPECT_EQ(iConsole.find("Route Mail to"), std::string::npos);

  link("2:240/9", {"2:*"});
  link("2:240/8", {"2:250/*"});
  post(kAttrLocal, RawAddr{2, 250, 4, 0});
  route();
  EXPECT_EQ(countOf(iConsole, "Route Mail to 2:250/4 via 2:240/8\n"), 1u) << iConsole;
  EXPECT_EQ(countOf(iConsole, "Route Mail to"), 1u) << "2:* of the higher link scores lower";
}

TEST_F(RouteTest, OnlyWaitingLocalNetmailIsRouted) {
  const struct {
    uint32_t attr;
    bool routed;
  } cases[] = {
      {kAttrLocal, true},
      {kAttrOrphan, true},
      {0, false},
      {kAttrLocal | kAttrSent, false},
      {kAttrLocal | kAttrScanned, false},
  };
  for (const auto& c : cases) post(c.attr, RawAddr{2, 250, 3, 0});
  const std::vector<Stored> before = stored();
  RouteTally t = route();
  EXPECT_EQ(t.iRouted, 2u);
  EXPECT_EQ(copies().size(), 2u);
  std::vector<Stored> after = stored();
  ASSERT_EQ(after.size(), 4u) << "the 0x0040 one is deleted";
  // The kAttrOrphan message was second and is gone, so the later ones have moved down by one:
  // after[1] is before[2], the one posted with no bits, and after[3] is before[4].
  for (size_t i = 1; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].header.iAttr, before[i + 1].header.iAttr) << "left as it was";
  }
  EXPECT_EQ(after[0].header.iAttr, kAttrLocal | kAttrSent | kAttrUidValid);

  // A second ROUTE sends nothing and changes nothing.
  const std::string sqd = test::fileBytes(iNet->iPath + ".sqd");
  t = route();
  EXPECT_EQ(t.iRouted, 0u);
  EXPECT_EQ(copies().size(), 2u);
  EXPECT_EQ(test::fileBytes(iNet->iPath + ".sqd"), sqd);
}

TEST_F(RouteTest, KillSentIsDeletedAndTheNextMessageStillRouted) {
  // Each deletion moves the rest down: with the first gone, the second becomes number 1 and the
  // third number 2. A walk that went on to number 2 at that point would miss the second message,
  // and there would be two copies instead of three.
  post(kAttrLocal | kAttrKillSent, RawAddr{2, 250, 3, 0}, "first");
  post(kAttrLocal | kAttrKillSent, RawAddr{2, 250, 4, 0}, "second");
  post(kAttrLocal, RawAddr{2, 250, 5, 0}, "third");
  RouteTally t = route();
  EXPECT_EQ(t.iRouted, 3u);
  EXPECT_EQ(copies().size(), 3u);
  std::vector<Stored> s = stored();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_STREQ(s[0].header.iSubject, "third");
  EXPECT_FALSE(Env::host().exists(deletionNoteFile(*iNet))) << "the note goes with its deletions";
}

TEST_F(RouteTest, AKilledRunsSentKillSentIsDeletedOnlyWhenNoted) {
  // Both look as a run leaves them that ended between the mark and the deletion. The note file
  // lists unique ids in decimal, one to a line, and just the first message's id is written to it.
  uint32_t noted = post(kAttrLocal | kAttrKillSent | kAttrSent, RawAddr{2, 250, 3, 0}, "noted");
  post(kAttrLocal | kAttrKillSent | kAttrSent, RawAddr{2, 250, 3, 0}, "not noted");
  std::unique_ptr<File> f = Env::host().open(deletionNoteFile(*iNet), OpenMode::kTruncate);
  const std::string line = std::to_string(noted) + "\n";
  ASSERT_TRUE(f && f->write(line.data(), line.size()) && f->close());
  route();
  std::vector<Stored> s = stored();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_STREQ(s[0].header.iSubject, "not noted");
  EXPECT_TRUE(copies().empty());
  EXPECT_FALSE(Env::host().exists(deletionNoteFile(*iNet)));
}

TEST_F(RouteTest, AddressLinesAreCompleteAndNeverDoubled) {
  // The first case goes from zone 2 to zone 1 and gets INTL, destination first. The second stays
  // in zone 2, so just the points are added. The third needs all three lines and has them already.
  // FMPT stands in a literal of its own because F is a hex digit and would be read as part of the
  // \x01 escape.
  const struct {
    const char* name;
    RawAddr orig, dest;
    std::string control;
    const char* want;
  } cases[] = {
      {"another zone gets one INTL", {2, 240, 1, 0}, {1, 105, 42, 0}, "", "\x01INTL 1:105/42 2:240/1"},
      {"points both ways", {2, 240, 1, 3}, {2, 250, 3, 4}, "", "\x01" "FMPT 3\x01TOPT 4"},
      {"lines of its own are kept, never doubled",
       {2, 240, 1, 3},
       {1, 105, 42, 4},
       "\x01INTL 1:105/42 2:240/1\x01" "FMPT 3\x01TOPT 4",
       "\x01INTL 1:105/42 2:240/1\x01" "FMPT 3\x01TOPT 4"},
  };
  // Crash sends each straight to its destination's node. The case name travels as the subject and
  // the copies are found again by it, so the order of the packets does not matter.
  for (const auto& c : cases) post(kAttrLocal | kAttrCrash, c.dest, c.name, "Sysop", c.control, c.orig);
  route();
  std::vector<Routed> out = copies();
  ASSERT_EQ(out.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool found = false;
    for (const Routed& r : out) {
      if (std::string(r.header.iSubject) != c.name) continue;
      found = true;
      EXPECT_EQ(r.control, c.want);
      EXPECT_NE(r.body.find("\x01PATH: 240/1"), std::string::npos) << "the area's aka on the PATH";
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(RouteTest, NetmailToOurOwnAddressStaysAsItIs) {
  // With kill-sent set, a message wrongly taken for sent would be deleted; it has to survive with
  // its bits unchanged.
  post(kAttrLocal | kAttrKillSent, RawAddr{2, 240, 1, 0});
  const std::vector<Stored> before = stored();
  RouteTally t = route();
  EXPECT_EQ(t.iRouted, 0u);
  EXPECT_TRUE(copies().empty());
  std::vector<Stored> after = stored();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].header.iAttr, before[0].header.iAttr);
}

TEST_F(RouteTest, AnEmptyAreaChangesNothing) {
  std::unique_ptr<MsgArea> base;
  ASSERT_TRUE(openBase(iNet->iPath, BaseOpenMode::kCreateIfMissing, iNet->iBaseType, 0, &base));
  base.reset();
  const std::string sqd = test::fileBytes(iNet->iPath + ".sqd"), sqi = test::fileBytes(iNet->iPath + ".sqi");
  route();
  EXPECT_EQ(test::fileBytes(iNet->iPath + ".sqd"), sqd);
  EXPECT_EQ(test::fileBytes(iNet->iPath + ".sqi"), sqi);
  EXPECT_TRUE(Env::host().findFiles(iDir / "out.sq", "*").empty());
}

TEST_F(RouteTest, FileAttachesGoToTheTargetsFlowFileWithTheirPrefix) {
  link("2:241/1", {"2:241/*.*"});
  const std::string a = file("a.zip"), b = file("b.txt");
  post(kAttrLocal | kAttrFileAttached, kPoint, "^" + a + " " + b);
  post(kAttrLocal | kAttrFileAttached | kAttrCrash, RawAddr{2, 250, 3, 0}, "#" + a);
  RouteTally t = route();
  EXPECT_EQ(t.iRouted, 2u);
  EXPECT_EQ(t.iAttaches, 3u);
  // A flow file is named by net and node in hex: 241 is 00f1 and node 1 is 0001, the link of the
  // route entry and not the point's own node. 250 is 00fa, and crash gives .clo where normal mail
  // gives .flo. The ^ belongs to the name it stands before, so b has none.
  EXPECT_EQ(flow("00f10001.flo"), "^" + a + "\n" + b + "\n");
  EXPECT_EQ(flow("00fa0003.clo"), "#" + a + "\n");
  EXPECT_NE(iConsole.find("FileAttach: ^" + a + "\n"), std::string::npos) << iConsole;
  std::vector<Routed> out = copies();
  ASSERT_EQ(out.size(), 2u);
  for (const Routed& r : out) {
    std::string subject = r.header.iSubject;
    EXPECT_TRUE(subject == "a.zip b.txt" || subject == "a.zip") << subject;
  }
  std::vector<Stored> s = stored();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(std::string(s[0].header.iSubject), "^" + a + " " + b) << "the stored message keeps its subject";
}

TEST_F(RouteTest, ADosStyleSubjectTravelsWithBareNamesAndAMissingFileIsLeftOut) {
  // The file does not exist, yet the message goes out and is marked; left unmarked, it would come
  // up again in the next run. The backslash counts as a path separator when the name is cut down
  // for the copy.
  post(kAttrLocal | kAttrFileAttached, RawAddr{2, 250, 3, 0}, "C:\\OUT\\A.ZIP");
  RouteTally t = route();
  EXPECT_EQ(t.iRouted, 1u) << "routed without the file that is not there";
  EXPECT_EQ(t.iAttaches, 0u);
  EXPECT_NE(iLog.text().find("File 'C:\\OUT\\A.ZIP' of message 1 of area NETMAIL is missing"), std::string::npos)
      << iLog.text();
  std::vector<Routed> out = copies();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_STREQ(out[0].header.iSubject, "A.ZIP");
  EXPECT_TRUE(stored()[0].header.iAttr & kAttrSent);
  EXPECT_EQ(flow("00fa0003.flo"), "");
}

TEST_F(RouteTest, ABusyNodeIsTriedOnceAndItsAttachesWait) {
  const std::string a = file("a.zip");
  post(kAttrLocal | kAttrFileAttached, RawAddr{2, 250, 3, 0}, a);
  post(kAttrLocal | kAttrFileAttached, RawAddr{2, 250, 3, 0}, a);
  post(kAttrLocal, RawAddr{2, 250, 4, 0});
  ASSERT_TRUE(Env::host().makeDirs(iDir / "out"));
  // Stands for another program at work on the node: net 250 is 00fa and node 3 is 0003. No fault
  // is added to the environment below, which serves to count the sleeps in milliseconds without
  // spending them.
  ASSERT_TRUE(Env::host().createExclusive(iDir / "out/00fa0003.bsy"));
  BaseFaults env;
  RouteTally t = route(&env);
  EXPECT_EQ(t.iRouted, 1u);
  // Both messages for the busy node stay unmarked and count as left, while the one for 2:250/4
  // goes out: a busy node does not hold up the others.
  EXPECT_EQ(t.iLeft, 2u);
  EXPECT_EQ(env.slept(), BusyFlag::kAttempts * BusyFlag::kWaitMs) << "one wait for the node, not one per attach";
  EXPECT_EQ(countOf(iLog.text(), "2:250/3 is busy, its mail waits for the next ROUTE"), 1u) << iLog.text();
  EXPECT_EQ(countOf(iLog.text(), "2:250/3"), 1u) << "one line tells of the busy node: " << iLog.text();
  std::vector<Stored> s = stored();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_FALSE(s[0].header.iAttr & kAttrSent);
  EXPECT_FALSE(s[1].header.iAttr & kAttrSent);
  EXPECT_TRUE(s[2].header.iAttr & kAttrSent);
  ASSERT_EQ(copies().size(), 1u);

  ASSERT_TRUE(Env::host().remove(iDir / "out/00fa0003.bsy"));
  t = route();
  EXPECT_EQ(t.iRouted, 2u);
  EXPECT_EQ(flow("00fa0003.flo"), a + "\n" + a + "\n");
}

TEST_F(RouteTest, EachNodeFlagIsTakenOnceForAllItsAttachesAndGoneAfterwards) {
  const std::string a = file("a.zip"), b = file("b.zip");
  // Mail for the two nodes alternates, so a flag taken per message, or given up at each change of
  // node, would be created more than twice. The attaches are 3 times 1 for 2:250/3 and 3 times 2
  // for 2:250/4, 9 in all.
  for (int i = 0; i < 3; ++i) {
    post(kAttrLocal | kAttrFileAttached, RawAddr{2, 250, 3, 0}, i == 1 ? b : a);
    post(kAttrLocal | kAttrFileAttached | kAttrCrash, RawAddr{2, 250, 4, 0}, a + " " + b);
  }
  test::WatchEnv watch(Env::host(), test::CallKind::kExclusive | test::CallKind::kRemove, test::pathLike("*.bsy"));
  RouteTally t = route(&watch);
  EXPECT_EQ(t.iRouted, 6u);
  EXPECT_EQ(t.iAttaches, 9u);
  EXPECT_EQ(watch.paths(test::CallKind::kExclusive),
            (std::vector<std::string>{iDir / "out/00fa0003.bsy", iDir / "out/00fa0004.bsy"}));
  EXPECT_EQ(watch.count(test::CallKind::kRemove), 2);
  EXPECT_TRUE(Env::host().findFiles(iDir / "out", "*.bsy").empty());
  EXPECT_EQ(flow("00fa0003.flo"), a + "\n" + b + "\n" + a + "\n");
  EXPECT_EQ(flow("00fa0004.clo"), a + "\n" + b + "\n" + a + "\n" + b + "\n" + a + "\n" + b + "\n");
}

TEST_F(RouteTest, NoAreaManagerPasswordReachesTheLog) {
  link("2:240/5").setAreaFixPassword("Sesame");
  // The link's password must be hidden in either spelling and for both names the mail is addressed
  // to. Plain is not that password and is shown, so not every subject is blanked.
  post(kAttrLocal, RawAddr{2, 240, 5, 0}, "Sesame", "AreaFix");
  post(kAttrLocal, RawAddr{2, 240, 5, 0}, "sesame", "Quorbot");
  post(kAttrLocal, RawAddr{2, 240, 5, 0}, "Plain", "Quorbot");
  route();
  EXPECT_EQ(countOf(iLog.text(), "subject '(password)' routed"), 2u) << iLog.text();
  EXPECT_EQ(iLog.text().find("esame"), std::string::npos) << iLog.text();
  EXPECT_EQ(iConsole.find("esame"), std::string::npos) << iConsole;
  EXPECT_NE(iLog.text().find("subject 'Plain' routed"), std::string::npos);
}

TEST_F(RouteTest, ALockedBaseIsSkippedWithNothingSentOrMarked) {
  post(kAttrLocal | kAttrKillSent, RawAddr{2, 250, 3, 0});
  const std::string sqd = test::fileBytes(iNet->iPath + ".sqd");
  RouteTally t = routeFailing("netmail.sq", BaseFaults::Fault::kBusy);
  EXPECT_EQ(t.iLocked, 1u);
  EXPECT_EQ(t.iRouted, 0u);
  EXPECT_NE(iLog.text().find("Unable to lock NETMAIL."), std::string::npos) << iLog.text();
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(test::fileBytes(iNet->iPath + ".sqd"), sqd);

  // The next run sends it once.
  t = route();
  EXPECT_EQ(t.iRouted, 1u);
  EXPECT_EQ(copies().size(), 1u);
}

TEST_F(RouteTest, ACopyNotWrittenIsNotMarked) {
  post(kAttrLocal | kAttrKillSent, RawAddr{2, 250, 3, 0});
  post(kAttrLocal, RawAddr{2, 250, 4, 0});
  // The packets fail but the base stays writable, so a mark could be set; that none is shows that
  // the mark depends on the copy. The first message, kill-sent, would be lost if it were deleted
  // here.
  RouteTally t = routeFailing("out.sq", BaseFaults::Fault::kFull);
  EXPECT_EQ(t.iRouted, 0u);
  EXPECT_EQ(t.iLeft, 2u);
  EXPECT_NE(iLog.text().find("Unable to route message 1 of area NETMAIL: "), std::string::npos) << iLog.text();
  EXPECT_NE(iLog.text().find("Unable to route message 2 of area NETMAIL: "), std::string::npos);
  std::vector<Stored> s = stored();
  ASSERT_EQ(s.size(), 2u);
  for (const Stored& m : s) EXPECT_FALSE(m.header.iAttr & kAttrSent);

  t = route();
  EXPECT_EQ(t.iRouted, 2u);
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(RouteTest, TheCopyIsWrittenBeforeTheMarkWithAndWithoutOutboundCache) {
  for (uint32_t cache : {0u, 1u}) {
    SCOPED_TRACE(cache);
    iCfg.iOutboundCache = cache;
    // The packets of the pass before must go, or their bytes would satisfy the size check below.
    // The base is kept: its earlier message is marked as sent, so each pass still routes one.
    ASSERT_TRUE(Env::host().removeTree(iDir / "out.sq") && Env::host().makeDir(iDir / "out.sq"));
    // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "x" + string.
    std::string subject = "x";
    subject += std::to_string(cache);
    post(kAttrLocal, RawAddr{2, 250, 3, 0}, subject);
    MarkWatch watch(iDir / "out.sq");
    RouteTally t = route(&watch);
    ASSERT_EQ(t.iRouted, 1u);
    ASSERT_FALSE(watch.iSeen.empty());
    // A packet header and the copy (some 80 bytes), not an empty packet.
    EXPECT_GT(watch.iSeen.front(), int64_t(58 + 60)) << "at the first write into the base";
  }
}

TEST_F(RouteTest, AHeaderThatCannotBeWrittenBackDeletesNothing) {
  post(kAttrLocal | kAttrKillSent, RawAddr{2, 250, 3, 0});
  // The reverse of a failed copy: the packet is written but the mark is not. The message has to
  // stay, kill-sent or not, and a second copy in the next run is the price for losing none.
  routeFailing("netmail.sq", BaseFaults::Fault::kFull);
  EXPECT_NE(iLog.text().find("Unable to mark message 1 of area NETMAIL as sent; it will be routed again"),
            std::string::npos)
      << iLog.text();
  EXPECT_EQ(copies().size(), 1u);
  std::vector<Stored> s = stored();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FALSE(s[0].header.iAttr & kAttrSent);
}

TEST_F(RouteTest, ABadMessageIsSaidAndTheWalkGoesOn) {
  post(kAttrLocal, RawAddr{2, 250, 3, 0}, "first");
  post(kAttrLocal, RawAddr{2, 250, 4, 0}, "broken");
  post(kAttrLocal, RawAddr{2, 250, 5, 0}, "third");
  // The second frame's id spoilt: the index points at no frame.
  std::string sqi = test::fileBytes(iNet->iPath + ".sqi");
  ASSERT_GE(sqi.size(), 24u);
  uint32_t frame = 0;
  // An index entry is 12 bytes and starts with the offset of its frame, low byte first, so the
  // second entry's offset is in bytes 12 to 15. Taken from the high end down, the bytes 00 02 00
  // 00 give 0x200. The cast keeps a byte above 0x7f from being sign-extended into the result.
  for (int i = 15; i >= 12; --i) frame = frame << 8 | uint8_t(sqi[i]);
  std::unique_ptr<File> f = Env::host().open(iNet->iPath + ".sqd", OpenMode::kReadWrite);
  ASSERT_TRUE(f && f->writeAt(frame, "JUNK", 4) && f->close());
  RouteTally t = route();
  EXPECT_EQ(t.iRouted, 2u);
  EXPECT_NE(iLog.text().find("Unable to read message 2 of area NETMAIL; qvbase check shows what is wrong with it"),
            std::string::npos)
      << iLog.text();
  EXPECT_EQ(copies().size(), 2u);
  std::unique_ptr<MsgArea> base;
  ASSERT_TRUE(openBase(iNet->iPath, BaseOpenMode::kExisting, iNet->iBaseType, 0, &base));
  EXPECT_EQ(base->highWater(), 1u) << "the mark stops before the message that failed";
}

// An editor deletes an earlier message of a *.MSG area while ROUTE writes
// a copy: the mark still goes to the message that was routed.
class RemoveOnCopy : public EnvWrapper {
 public:
  explicit RemoveOnCopy(std::string victim) : EnvWrapper(Env::host()), iVictim(std::move(victim)) {}
  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e, OpenRule r) override {
    // The first open below out.sq comes when the message has been read but not yet marked. iDone
    // keeps it to one removal, as a second would find no file and fail the check.
    if (!iDone && p.find("out.sq") != std::string::npos) {
      iDone = true;
      EXPECT_TRUE(Env::host().remove(iVictim));
    }
    return EnvWrapper::open(p, m, e, r);
  }
  std::string iVictim;
  bool iDone = false;
};

TEST_F(RouteTest, InAMsgAreaTheMarkFindsItsMessageByItsUniqueId) {
  iNet->iBaseType = BaseType::kMsg;
  post(kAttrLocal | kAttrSent, RawAddr{2, 250, 3, 0}, "sent before");
  post(kAttrLocal, RawAddr{2, 250, 3, 0}, "routed");
  // With 1.msg removed during the run, the routed message moves from second place to first and
  // this one from third to second. A mark set by the old place would land here, so its bits are
  // checked as well.
  post(kAttrLocal | kAttrSent | kAttrHold, RawAddr{2, 250, 3, 0}, "after");
  RemoveOnCopy editor(iNet->iPath + "/1.msg");
  RouteTally t = route(&editor);
  EXPECT_EQ(t.iRouted, 1u);
  std::vector<Stored> s = readBase(iNet->iPath, BaseType::kMsg);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_STREQ(s[0].header.iSubject, "routed");
  EXPECT_TRUE(s[0].header.iAttr & kAttrSent);
  EXPECT_EQ(s[1].header.iAttr & (kAttrSent | kAttrHold | kAttrLocal), kAttrSent | kAttrHold | kAttrLocal)
      << "the next message is left as it was";
}

TEST_F(RouteTest, AnAreaThatCannotBeOpenedIsSaid) {
  // Plain text stands where the base's header should be. The area has to be named in the log and
  // passed over, with no message counted as routed.
  test::writeBytes(iNet->iPath + ".sqd", "not a squish base, far too short");
  RouteTally t = route();
  EXPECT_EQ(t.iRouted, 0u);
  EXPECT_NE(iLog.text().find("Unable to open area NETMAIL: "), std::string::npos) << iLog.text();
}

}  // namespace
}  // namespace qv
