// Writing copies into the packets of the work directory, and the registry
// that is rebuilt from it.
#include "outbound/outbound.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/faultenv.h"
#include "outbound/outbtest.h"
#include "packet/pktbuild.h"

namespace qv {
namespace {

using test::addr;
using test::CallKind;
using test::Fault;
using test::fileText;
using test::PackEnv;
using test::readPacket;

// What a packet holds at most, buffered.
constexpr size_t kHold = 64 * 1024;

class WriteTest : public test::OutboundTest {
 public:
  // The work file for a counter and its ending, "6955b900.OUT".
  std::string workFile(unsigned long counter, const char* ending) const {
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.%s", counter, ending);
    return work("/" + std::string(name));
  }
  unsigned long now() const { return static_cast<unsigned long>(iHost.iNow); }
  Status write(Outbound& o, const PackedMessage& m, const char* dest, PacketKind kind = PacketKind::kBundled) {
    return o.writeToOutbound(m, iArea, addr(dest), kind);
  }

  PackEnv iHost;
  test::FailEnv iEnv{iHost};  // the host the tests install
};

TEST_F(WriteTest, OnePacketPerDestinationOriginFlavourAndKind) {
  ScopedEnv scoped(iEnv);
  link("2:240/5", "NIGHTOWLS");
  Outbound o(iCfg);
  struct Case {
    const char* dest;
    uint32_t attr;
    PacketKind kind;
    const char* word;
  } cases[] = {
      {"2:240/5", 0, PacketKind::kBundled, "NORMAL"},
      {"2:240/5", 0, PacketKind::kBundled, "NORMAL"},       // shares the first packet
      {"2:240/5", 0x0002, PacketKind::kBundled, "CRASH"},   // another flavour
      {"2:240/5", 0x0202, PacketKind::kBundled, "CRASH"},   // crash wins over hold
      {"2:240/5", 0x0200, PacketKind::kBundled, "HOLD"},
      {"2:240/5", 0, PacketKind::kBare, "NORMAL"},          // another kind
      {"2:240/6", 0, PacketKind::kBundled, "NORMAL"},       // another destination
      {"21:1/7", 0, PacketKind::kBundled, "NORMAL"},        // another origin (the AKA of zone 21)
  };
  ::testing::internal::CaptureStdout();
  int n = 0;
  for (const Case& c : cases) ASSERT_TRUE(write(o, echo("m" + std::to_string(n++), 100, c.attr), c.dest, c.kind).isOk());
  std::string console = ::testing::internal::GetCapturedStdout();
  std::string words;
  for (const Case& c : cases) words += std::string(c.word) + "\n";
  EXPECT_EQ(console, words);

  // Created in the order of first use, each with the next counter.
  const unsigned long t = now();
  struct Expect {
    std::string file;
    std::vector<std::string> subjects;
    const char* orig;
    const char* dest;
    const char* password;
  } expect[] = {
      {workFile(t, "OUT"), {"m0", "m1"}, "2:240/1", "2:240/5", "NIGHTOWL"},
      {workFile(t + 1, "CUT"), {"m2", "m3"}, "2:240/1", "2:240/5", "NIGHTOWL"},
      {workFile(t + 2, "HUT"), {"m4"}, "2:240/1", "2:240/5", "NIGHTOWL"},
      {workFile(t + 3, "OKT"), {"m5"}, "2:240/1", "2:240/5", "NIGHTOWL"},
      {workFile(t + 4, "OUT"), {"m6"}, "2:240/1", "2:240/6", ""},
      {workFile(t + 5, "OUT"), {"m7"}, "21:1/100", "21:1/7", ""},
  };
  EXPECT_EQ(names(work()).size(), std::size(expect));
  for (const Expect& e : expect) {
    test::PacketContents c = readPacket(e.file);
    EXPECT_TRUE(c.ok) << e.file;
    EXPECT_EQ(c.subjects, e.subjects) << e.file;
    EXPECT_EQ(c.origin.toString(), e.orig) << e.file;
    EXPECT_EQ(c.destination.toString(), e.dest) << e.file;
    EXPECT_EQ(c.password, e.password) << e.file;
  }
  // Names came free at once: nothing was waited for.
  EXPECT_TRUE(iHost.iSleeps.empty() || iHost.iSleeps == std::vector<unsigned>(iHost.iSleeps.size(), 0u));
}

TEST_F(WriteTest, TheOriginShownToTheDestination) {
  ScopedEnv scoped(iEnv);
  Node& own = link("2:240/5");
  own.iOwnAddress = addr("2:240/99");
  link("2:240/6");
  Area withAka("WITH.AKA");
  withAka.iAka = addr("21:1/100");
  struct Case {
    const char* dest;
    const Area* area;
    const char* origin;
  } cases[] = {
      {"2:240/5", &iArea, "2:240/99"},      // the link's own address
      {"2:240/5", &withAka, "2:240/99"},    // ... wins over the area's
      {"2:240/6", &withAka, "21:1/100"},    // a link without one: the area's
      {"2:240/7", &withAka, "21:1/100"},    // no link: the area's too
      {"2:240/7", &iArea, "2:240/1"},       // else the AKA choice
      {"21:1/7", &iArea, "21:1/100"},
  };
  for (const Case& c : cases) {
    Env::host().removeTree(work());
    Env::host().makeDir(work());
    Outbound o(iCfg);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(o.writeToOutbound(echo("x"), *c.area, addr(c.dest), PacketKind::kBundled).isOk());
    ::testing::internal::GetCapturedStdout();
    std::vector<std::string> files = names(work());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readPacket(work("/" + files[0])).origin.toString(), c.origin) << c.dest;
  }
}

TEST_F(WriteTest, CountersGoOnWhereTheClockStandsStill) {
  ScopedEnv scoped(iEnv);
  const unsigned long t = now();
  // Left by an earlier run in this second.
  ASSERT_TRUE(writeFileAtomically(workFile(t, "CUT.bad"), "x"));
  ASSERT_TRUE(writeFileAtomically(workFile(t, "OUT"), test::packetHeaderBytes(addr("2:240/1"), addr("2:240/9"))));
  Outbound o(iCfg);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write(o, echo("a"), "2:240/5").isOk());
  ASSERT_TRUE(write(o, echo("b"), "2:240/6").isOk());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(readPacket(workFile(t + 1, "OUT")).subjects, std::vector<std::string>{"a"});
  EXPECT_EQ(readPacket(workFile(t + 2, "OUT")).subjects, std::vector<std::string>{"b"});
  // One wait of 1 ms, for the name that was taken.
  int waits = 0;
  for (unsigned ms : iHost.iSleeps) waits += ms == 1;
  EXPECT_EQ(waits, 1);

  // A new run in the same second does not take a used name either.
  Outbound again(iCfg);
  again.reloadPacketRegistry();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write(again, echo("c"), "2:240/7").isOk());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(readPacket(workFile(t + 3, "OUT")).subjects, std::vector<std::string>{"c"});
}

// With a state directory the numbers of packet names move forward across
// runs, whatever the clock does and whatever the work directory still
// holds: each number is kept before its name is used.
TEST_F(WriteTest, PacketNamesMoveForwardAcrossRuns) {
  ScopedEnv scoped(iEnv);
  iCfg.iStateDir = iDir.path();
  const std::string state = iDir / kPacketNumberFile;
  const unsigned long t = now();
  auto run = [&](const char* subject) {
    Outbound o(iCfg);
    o.reloadPacketRegistry();
    ::testing::internal::CaptureStdout();
    Status st = write(o, echo(subject), "2:240/5");
    ::testing::internal::GetCapturedStdout();
    std::vector<std::string> made = names(work());
    // PACK took it: the work directory is empty again.
    for (const std::string& n : made) Env::host().remove(work("/" + n));
    return st.isOk() && made.size() == 1u ? made[0] : std::string("none");
  };
  auto name = [&](unsigned long n) { return workFile(n, "OUT").substr(work().size() + 1); };
  struct Step {
    const char* what;
    long clock;              // the clock, from t
    unsigned long expected;  // the number of the name, from t
  };
  const Step steps[] = {
      {"the first run", 0, 0},
      {"a run in the same second", 0, 1},
      {"a clock set back", -1000, 2},
      {"a clock that has moved on", 500, 500},
      {"and back again", 3, 501},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    iHost.iNow = static_cast<std::time_t>(long(t) + s.clock);
    EXPECT_EQ(run(s.what), name(t + s.expected));
    char kept[16];
    std::snprintf(kept, sizeof kept, "%08lx\n", t + s.expected);
    EXPECT_EQ(fileText(state), kept);
  }
  // No number can be kept: no packet is made, and the copy is refused.
  iEnv.add({.kinds = CallKind::kOpenWrite, .where = test::pathIs(state), .times = Fault::kOnward});
  EXPECT_EQ(run("unkept"), "none");
  EXPECT_EQ(logCount("Unable to keep the packet numbers"), 1u) << logText();
}

TEST_F(WriteTest, MaxPktSizeSplitsForDestinationsWithoutALink) {
  ScopedEnv scoped(iEnv);
  iCfg.iMaxPktSize = 50;
  link("2:240/5");
  Outbound o(iCfg);
  ::testing::internal::CaptureStdout();
  // Each copy adds about 1 kB; the first packet passes 51200 bytes during
  // the 50th, so the 51st message finds it full.
  std::vector<uint64_t> sizes;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(write(o, echo("n" + std::to_string(i), 1000), "2:240/9").isOk());
    ASSERT_TRUE(write(o, echo("l" + std::to_string(i), 1000), "2:240/5").isOk());
    sizes.push_back(static_cast<uint64_t>(Env::host().fileSize(workFile(now(), "OUT"))));
  }
  ::testing::internal::GetCapturedStdout();
  // The first packet was 2:240/9's; the link's came second and never splits.
  test::PacketContents first = readPacket(workFile(now(), "OUT"));
  test::PacketContents linked = readPacket(workFile(now() + 1, "OUT"));
  test::PacketContents second = readPacket(workFile(now() + 2, "OUT"));
  EXPECT_EQ(linked.subjects.size(), 60u);
  ASSERT_TRUE(first.ok && second.ok);
  size_t k = first.subjects.size();
  EXPECT_EQ(k + second.subjects.size(), 60u);
  EXPECT_EQ(second.subjects.front(), "n" + std::to_string(k));
  // The old packet reached 51200 bytes (terminator not counted) with its
  // last message, and not before.
  uint64_t full = static_cast<uint64_t>(Env::host().fileSize(workFile(now(), "OUT"))) - 2;
  EXPECT_GE(full, 51200u);
  EXPECT_LT(full - (sizes[1] - sizes[0]), 51200u);
  EXPECT_EQ(names(work()).size(), 3u);

  // 0 and below: no limit.
  for (int32_t limit : {0, -5}) {
    Env::host().removeTree(work());
    Env::host().makeDir(work());
    iCfg.iMaxPktSize = limit;
    Outbound u(iCfg);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(write(u, echo("u", 1000), "2:240/9").isOk());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(names(work()).size(), 1u) << limit;
  }
}

TEST_F(WriteTest, OutboundCacheKeepsPacketsOpenUntilTheReload) {
  ScopedEnv scoped(iEnv);
  iCfg.iOutboundCache = 1;
  const int before = Env::host().openFileCount();
  Outbound o(iCfg);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write(o, echo("a"), "2:240/5").isOk());
  ASSERT_TRUE(write(o, echo("b"), "2:240/6").isOk());
  ASSERT_TRUE(write(o, echo("c"), "2:240/5").isOk());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Env::host().openFileCount(), before + 2);
  // Open packets have no terminator yet, but every byte is with the system.
  ASSERT_TRUE(o.flush().isOk());
  std::string raw = fileText(workFile(now(), "OUT"));
  ASSERT_GT(raw.size(), 60u);
  EXPECT_NE(raw.substr(raw.size() - 2), std::string(2, '\0'));
  o.reloadPacketRegistry();
  EXPECT_EQ(Env::host().openFileCount(), before);
  EXPECT_EQ(readPacket(workFile(now(), "OUT")).subjects, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(readPacket(workFile(now() + 1, "OUT")).ok);

  // Without the cache every copy closes its packet again.
  iCfg.iOutboundCache = 0;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write(o, echo("d"), "2:240/5").isOk());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Env::host().openFileCount(), before);
  EXPECT_EQ(readPacket(workFile(now(), "OUT")).subjects, (std::vector<std::string>{"a", "c", "d"}));
}

// Buffered (as TOSS writes): copies reach the work files at the flush
// points; a packet that cannot be written takes every open packet back to
// the last flush point, so the outbound stands as it stood then.
TEST_F(WriteTest, BufferedCopiesWaitForTheFlushPointAndFailTogether) {
  ScopedEnv scoped(iEnv);
  iCfg.iOutboundCache = 1;
  Outbound o(iCfg);
  ASSERT_TRUE(o.setBuffered(true, kHold).isOk());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write(o, echo("a"), "2:240/5").isOk());
  ASSERT_TRUE(write(o, echo("b"), "2:240/6").isOk());
  const std::string five = workFile(now(), "OUT"), six = workFile(now() + 1, "OUT");
  EXPECT_EQ(Env::host().fileSize(five), int64_t(kPacketHeaderSize)) << "held until the flush";
  ASSERT_TRUE(o.flush().isOk());
  const int64_t fiveFlushed = Env::host().fileSize(five), sixFlushed = Env::host().fileSize(six);
  EXPECT_GT(fiveFlushed, int64_t(kPacketHeaderSize));

  // Enough for 2:240/5 to fill its buffer and write part of it, then the
  // packet for 2:240/6 cannot be written at the flush.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(write(o, echo("c", 4000), "2:240/5").isOk());
  ASSERT_TRUE(write(o, echo("d"), "2:240/6").isOk());
  EXPECT_GT(Env::host().fileSize(five), fiveFlushed);
  iEnv.add({.kinds = CallKind::kWrite, .where = test::pathIs(six), .times = Fault::kOnward});
  Status st = o.flush();
  EXPECT_FALSE(st.isOk());
  EXPECT_NE(st.message().find(six), std::string::npos) << st.message();
  EXPECT_EQ(Env::host().fileSize(five), fiveFlushed);
  EXPECT_EQ(Env::host().fileSize(six), sixFlushed);
  iEnv.clear();

  // A copy that cannot be written is cut off with everything since the
  // flush point of its packet.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(write(o, echo("e", 4000), "2:240/5").isOk());
  iEnv.add({.kinds = CallKind::kWrite, .where = test::pathIs(five), .times = Fault::kOnward});
  bool failed = false;
  for (int i = 0; i < 30 && !failed; ++i) failed = !write(o, echo("f", 4000), "2:240/5").isOk();
  EXPECT_TRUE(failed);
  iEnv.clear();
  EXPECT_EQ(Env::host().fileSize(five), fiveFlushed);

  // Turning buffering off writes what waits; the close completes them.
  ASSERT_TRUE(write(o, echo("g"), "2:240/6").isOk());
  ASSERT_TRUE(o.setBuffered(false, kHold).isOk());
  EXPECT_GT(Env::host().fileSize(six), sixFlushed);
  ::testing::internal::GetCapturedStdout();
  o.reloadPacketRegistry();
  EXPECT_EQ(readPacket(five).subjects, (std::vector<std::string>{"a"}));
  EXPECT_EQ(readPacket(six).subjects, (std::vector<std::string>{"b", "g"}));
  EXPECT_TRUE(readPacket(five).ok && readPacket(six).ok);
}

// Each open packet holds up to the limit given; written out is not yet
// marked, so a cut still goes back to the mark before.
TEST_F(WriteTest, ThePerPacketLimitAndTheTwoHalvesOfAFlush) {
  ScopedEnv scoped(iEnv);
  iCfg.iOutboundCache = 1;
  const std::string five = workFile(now(), "OUT");
  for (size_t limit : {kHold, 4 * kHold}) {
    SCOPED_TRACE(limit);
    freshDirs();
    Outbound o(iCfg);
    ASSERT_TRUE(o.setBuffered(true, limit).isOk());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(write(o, echo("a"), "2:240/5").isOk());
    ASSERT_TRUE(o.flush().isOk());
    const int64_t marked = Env::host().fileSize(five);
    // About 120 kB: past the smaller limit, within the larger.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(write(o, echo("b", 4000), "2:240/5").isOk());
    ::testing::internal::GetCapturedStdout();
    if (limit == kHold)
      EXPECT_GT(Env::host().fileSize(five), marked);
    else
      EXPECT_EQ(Env::host().fileSize(five), marked) << "all held";

    ASSERT_TRUE(o.writeHeld().isOk());
    EXPECT_GT(Env::host().fileSize(five), marked + 100000);
    o.cutBack();
    EXPECT_EQ(Env::host().fileSize(five), marked);
    o.reloadPacketRegistry();
    EXPECT_EQ(readPacket(five).subjects, std::vector<std::string>{"a"});
  }
}

TEST_F(WriteTest, LeftoverWorkFilesAreRegisteredAndRepaired) {
  ScopedEnv scoped(iEnv);
  const unsigned long t = now() - 100;
  // A packet left open by a killed run: a whole message, then half of one.
  {
    Outbound killed(iCfg);
    iCfg.iOutboundCache = 1;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(write(killed, echo("whole"), "2:240/5").isOk());
    ::testing::internal::GetCapturedStdout();
    iCfg.iOutboundCache = 0;
    std::string raw = fileText(workFile(now(), "OUT"));
    ASSERT_TRUE(writeFileAtomically(workFile(t, "OUT"), raw + std::string("\x02\x00garbage", 9), 0644));
    Env::host().remove(workFile(now(), "OUT"));
    killed.reloadPacketRegistry();  // its registry is empty now
  }
  // The same key once more (a split leftover), a bare one, and a crash one.
  ASSERT_TRUE(writeFileAtomically(workFile(t + 1, "OUT"),
                                  test::packetHeaderBytes(addr("2:240/1"), addr("2:240/5")) + std::string(2, '\0')));
  ASSERT_TRUE(writeFileAtomically(workFile(t + 2, "hkt"),
                                  test::packetHeaderBytes(addr("2:240/1"), addr("2:240/7")) + std::string(2, '\0')));

  Outbound o(iCfg);
  o.reloadPacketRegistry();
  EXPECT_NE(logText().find("had no terminator, cut back"), std::string::npos) << logText();
  // Writing for those keys goes on in the files that are there.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write(o, echo("next"), "2:240/5").isOk());
  ASSERT_TRUE(write(o, echo("bare", 100, 0x0200), "2:240/7", PacketKind::kBare).isOk());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(readPacket(workFile(t, "OUT")).subjects, (std::vector<std::string>{"whole", "next"}));
  EXPECT_TRUE(readPacket(workFile(t, "OUT")).ok);
  EXPECT_EQ(readPacket(workFile(t + 1, "OUT")).subjects, std::vector<std::string>{});
  EXPECT_EQ(readPacket(workFile(t + 2, "hkt")).subjects, std::vector<std::string>{"bare"});
  EXPECT_EQ(names(work()).size(), 3u);
}

TEST_F(WriteTest, WhatCannotBeUsedIsReportedOnce) {
  ScopedEnv scoped(iEnv);
  const unsigned long t = now() - 100;
  ASSERT_TRUE(writeFileAtomically(workFile(t, "OUT"), "short"));
  ASSERT_TRUE(writeFileAtomically(workFile(t + 1, "OUT"), ""));
  ASSERT_TRUE(writeFileAtomically(iDir / "target", "not ours"));
  ASSERT_EQ(symlink((iDir / "target").c_str(), workFile(t + 2, "OUT").c_str()), 0);
  ASSERT_EQ(mkfifo(workFile(t + 3, "CUT").c_str(), 0600), 0);
  Outbound o(iCfg);
  for (int i = 0; i < 3; ++i) o.reloadPacketRegistry();
  // Set aside once with ".bad", each reported once; links and FIFOs are
  // left where they are, reported once, never opened. An empty one (a run
  // killed before its header) never held a message: it goes, with a line
  // at level 1.
  EXPECT_EQ(fileText(workFile(t, "OUT.bad")), "short");
  EXPECT_FALSE(Env::host().exists(workFile(t + 1, "OUT")));
  EXPECT_FALSE(Env::host().exists(workFile(t + 1, "OUT.bad")));
  EXPECT_EQ(logCount("has no readable header"), 1u) << logText();
  EXPECT_EQ(logCount("Work packet " + workFile(t + 1, "OUT") + " was empty, removed"), 1u) << logText();
  setLogLevel(0);
  ASSERT_TRUE(writeFileAtomically(workFile(t + 4, "OUT"), ""));
  o.reloadPacketRegistry();
  EXPECT_FALSE(Env::host().exists(workFile(t + 4, "OUT")));
  EXPECT_EQ(logCount("was empty, removed"), 1u) << "level 1, not 0:\n" << logText();
  setLogLevel(2);
  EXPECT_EQ(logCount("is a link or not a regular file"), 2u) << logText();
  EXPECT_EQ(fileText(iDir / "target"), "not ours");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write(o, echo("a"), "2:240/5").isOk());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fileText(iDir / "target"), "not ours");
}

TEST_F(WriteTest, AWriteThatFailsIsReportedAndNotCountedAsWritten) {
  ScopedEnv scoped(iEnv);
  struct Case {
    const char* name;
    std::function<void(WriteTest&)> prepare;
    const char* logged;
  } cases[] = {
      {"no outbound", [](WriteTest& t) { t.iCfg.iOutbound.reset(); }, "No outbound configured"},
      {"empty outbound", [](WriteTest& t) { t.iCfg.iOutbound = ""; }, "No outbound configured"},
      {"no work directory", [](WriteTest& t) { Env::host().removeTree(t.work()); }, "outb.sq' does not exist"},
      {"work directory is a file",
       [](WriteTest& t) {
         Env::host().removeTree(t.work());
         writeFileAtomically(t.work(), "x");
       },
       "outb.sq' does not exist"},
      {"packet not created",
       [](WriteTest& t) {
         t.iEnv.add({.kinds = CallKind::kOpenWrite, .times = Fault::kOnward});
       },
       "Unable to create packet '"},
      {"message not written",
       [](WriteTest& t) {
         t.iEnv.add({.kinds = CallKind::kWrite,
                     .where = [](const test::Call& c) { return c.path.find(".sq/") != std::string::npos; },
                     .times = Fault::kOnward});
       },
       "Cannot write packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env::host().removeTree(out());
    Env::host().removeTree(work());
    ASSERT_TRUE(Env::host().makeDir(out()));
    ASSERT_TRUE(Env::host().makeDir(work()));
    closeLog();
    Env::host().remove(iDir / "qv.log");
    openLog(iDir / "qv.log");
    c.prepare(*this);
    Outbound o(iCfg);
    ::testing::internal::CaptureStdout();
    // Reported once per command, however many copies fail.
    EXPECT_FALSE(write(o, echo("a"), "2:240/5").isOk());
    EXPECT_FALSE(write(o, echo("b"), "2:240/5").isOk());
    o.reloadPacketRegistry();
    EXPECT_FALSE(write(o, echo("c"), "2:240/5").isOk());
    ::testing::internal::GetCapturedStdout();
    std::string log = logText();
    size_t first = log.find(c.logged);
    ASSERT_NE(first, std::string::npos) << log;
    if (std::string(c.name) != "message not written") {
      // A missing work directory is named once a run.
      const bool oncePerRun = std::string(c.logged).find("does not exist") != std::string::npos;
      EXPECT_EQ(logCount(c.logged), oncePerRun ? 1u : 2u) << log;
    }
    iEnv.clear();
    iCfg.iOutbound = out();
    // Nothing half written was left for a mailer.
    if (Env::host().isDirectory(work())) {
      for (const std::string& n : names(work())) {
        test::PacketContents pc = readPacket(work("/" + n));
        EXPECT_TRUE(pc.subjects.empty()) << n;
      }
    }
  }
}

}  // namespace
}  // namespace qv
