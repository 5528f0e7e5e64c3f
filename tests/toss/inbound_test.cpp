// Tossing a directory: what is tossed is deleted, what is refused or
// damaged is set aside under a free name, and what cannot be deleted is
// never tossed silently again.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/faultenv.h"
#include "common/watchenv.h"
#include "tosstest.h"

namespace qv::test {
namespace {

// Each test fills the inbound with packets from the link 2:240/5, tosses the whole directory and
// then compares three things: the bodies stored in FIDO, the names left in the inbound and the new
// log lines. The packets written by the two helpers differ in their password, PW being the one the
// link is configured with. logged() hands out what was logged since its last call, so a bare call
// before a toss discards older lines. Faults come from an environment that stands in for the host
// while its ScopedEnv lives; checks after that block see the real disk again.
class InboundTest : public TossTest {
 protected:
  void SetUp() override {
    TossTest::SetUp();
    echo("FIDO", {"2:240/5"});
    link("2:240/5", "PW");
  }
  void good(const std::string& name, const std::string& text = "Body") {
    writePacket(iDir / ("in/" + name), "2:240/5", "2:240/1", {echoMsg("FIDO", text)}, "PW");
  }
  void refused(const std::string& name) {
    writePacket(iDir / ("in/" + name), "2:240/5", "2:240/1", {echoMsg("FIDO", "Refused")}, "WRONG");
  }
};

TEST_F(InboundTest, TossedPacketsGoRefusedOnesAreSetAsideUnderAFreeName) {
  good("00000001.pkt", "one");
  good("00000002.PKT", "two");  // any case
  refused("00000003.pkt");
  ASSERT_TRUE(writeFileAtomically(iDir / "in/README.txt", "not a packet"));
  // With BAD and BA1 both taken, the refused packet has to go on to BA2. The text of BAD is read
  // back below to show that the earlier file was not overwritten.
  ASSERT_TRUE(writeFileAtomically(iDir / "in/00000003.BAD", "set aside earlier"));
  ASSERT_TRUE(writeFileAtomically(iDir / "in/00000003.BA1", "set aside earlier"));
  logged();
  tossDir(iDir / "in");
  EXPECT_EQ(bodies(base("FIDO")), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(names(iDir / "in"), (std::vector<std::string>{"00000003.BA1", "00000003.BA2", "00000003.BAD", "README.txt"}));
  std::string bad;
  ASSERT_TRUE(readWholeFile(iDir / "in/00000003.BAD", &bad));
  EXPECT_EQ(bad, "set aside earlier");
  const std::string log = logged();
  EXPECT_NE(log.find("Paket " + iDir / "in/00000003.pkt" + " renamed to " + iDir / "in/00000003.BA2" + ".\n"),
            std::string::npos)
      << log;
}

// A set-aside file has 100 possible names: BAD, BA1 to BA9 and B10 to B99. The test takes all but
// the last, lets one refused packet use it up, then sends a second one that finds none free.
TEST_F(InboundTest, TheFreeNamesRunFromBadToB99ThenThePacketStays) {
  for (const char* n : {"BAD", "BA1", "BA2", "BA3", "BA4", "BA5", "BA6", "BA7", "BA8", "BA9"})
    ASSERT_TRUE(writeFileAtomically(iDir / (std::string("in/x.") + n), n));
  // Stops at B98: with the ten names above, 99 are taken and B99 is left free.
  for (int n = 10; n < 99; ++n) ASSERT_TRUE(writeFileAtomically(iDir / ("in/x.B" + std::to_string(n)), "B"));
  refused("x.pkt");
  tossDir(iDir / "in");
  EXPECT_TRUE(Env::host().exists(iDir / "in/x.B99"));
  EXPECT_FALSE(Env::host().exists(iDir / "in/x.pkt"));
  refused("x.pkt");
  logged();
  tossDir(iDir / "in");
  EXPECT_TRUE(Env::host().exists(iDir / "in/x.pkt"));
  EXPECT_NE(logged().find("Unable to rename '" + iDir / "in/x.pkt" + "'.\n"), std::string::npos);
}

TEST_F(InboundTest, PacketsThatCouldNotBeDeletedAreNotTossed) {
  good("00000001.pkt");
  std::string before;
  ASSERT_TRUE(readWholeFile(iDir / "in/00000001.pkt", &before));
  FailEnv host;  // nothing can be created in the inbound
  // On POSIX systems creating and deleting a name in a directory take the same write permission,
  // so a refused exclusive create stands for an inbound whose packets could not be deleted.
  host.add({.kinds = CallKind::kExclusive, .where = pathUnder(iDir / "in"), .times = Fault::kOnward});
  {
    ScopedEnv scope(host);
    logged();
    tossDir(iDir / "in");
  }
  EXPECT_TRUE(bodies(base("FIDO")).empty());
  std::string after;
  ASSERT_TRUE(readWholeFile(iDir / "in/00000001.pkt", &after));
  EXPECT_EQ(after, before);
  // The whole log is compared, so a "Tossing packet" line would fail the test too.
  EXPECT_EQ(logged(), "Unable to toss the packets in '" + iDir / "in" +
                          "': its packets could not be deleted there.\n");
}

TEST_F(InboundTest, APacketThatStaysAfterItsTossIsSetAside) {
  good("00000001.pkt");
  FailEnv host;  // no packet can be deleted
  // The fault covers deletions alone. Renaming is another kind of call and still works, which is
  // how the packet gets its .BAD name.
  host.add({.kinds = CallKind::kRemove, .where = pathEndsWith(".pkt"), .times = Fault::kOnward});
  {
    ScopedEnv scope(host);
    logged();
    tossDir(iDir / "in");
  }
  EXPECT_EQ(bodies(base("FIDO")).size(), 1u);
  EXPECT_EQ(names(iDir / "in"), std::vector<std::string>{"00000001.BAD"});
  const std::string log = logged();
  EXPECT_NE(log.find("Unable to delete '" + iDir / "in/00000001.pkt" + "'.\n"), std::string::npos) << log;
  // This run is on the normal host, where deleting works again. The message count stays at one
  // because a .BAD file is not taken for a packet.
  tossDir(iDir / "in");
  EXPECT_EQ(bodies(base("FIDO")).size(), 1u) << "never tossed twice";
}

// As each packet of the inbound is deleted: how many packets were opened
// by then, and what the work directory held.
struct Gone {
  std::string path;
  size_t opened;  // packets opened by then
  std::vector<std::string> copies;  // the bodies in the work directory
};

// A packet goes only once every copy of its messages is written out (held
// in the packets' buffers until then), at the flush point that follows
// about a megabyte of tossed inbound, or each one's own.
TEST_F(InboundTest, APacketGoesOnlyOnceWhatItGaveIsWrittenOut) {
  iCfg.iSquishCache = 1;
  iCfg.iOutboundCache = 1;
  link("2:240/6");
  Area& fido = *findArea(iCfg.iEchoAreas, "FIDO");
  // The packets come from 2:240/5, which gets no copy of its own mail back, so a second link is
  // needed for out.sq to receive anything.
  addLink(fido, NetAddr(2, 240, 6, 0));
  // With a limit of 1 byte, every packet reaches a flush point by itself. With the default, four
  // small packets stay below it and are flushed together at the end.
  for (uint64_t every : {uint64_t(1), HoldLimits().iInboundBytes}) {
    SCOPED_TRACE(every);
    newRun();
    Env::host().removeTree(iDir / "msg");
    Env::host().removeTree(iDir / "out.sq");
    ASSERT_TRUE(Env::host().makeDir(iDir / "out.sq"));
    for (int n = 1; n <= 4; ++n) good("0000000" + std::to_string(n) + ".pkt", "packet " + std::to_string(n));
    const std::string in = iDir / "in/";
    // The filter keeps the recorded calls to packets of the inbound. The reads of out.sq made
    // inside the hook below do not match it, so they neither count nor set the hook off again.
    WatchEnv host(Env::host(), CallKind::kOpenRead | CallKind::kRemove, [&](const Call& c) {
      return c.path.compare(0, in.size(), in) == 0 && wildcardMatch("*.pkt", c.path.substr(in.size()));
    });
    std::vector<Gone> gone;
    // The hook runs ahead of the deletion, so it sees out.sq as a process killed at that moment
    // would leave it.
    host.before([&](const Call& c) {
      if (c.kind != CallKind::kRemove) return;
      // A set of paths, so a packet opened more than once still counts as one.
      std::set<std::string> opened;
      for (const Call& o : host.calls())
        if (o.kind == CallKind::kOpenRead) opened.insert(o.path);
      Gone g{c.path, opened.size(), {}};
      for (const Copy& copy : readPackets(iDir / "out.sq"))
        g.copies.push_back(copy.body.substr(0, copy.body.find('\r')));
      gone.push_back(g);
    });
    {
      ScopedEnv scope(host);
      tossDir(iDir / "in", InboundKind::kSecure, every);
    }
    ASSERT_EQ(gone.size(), 4u);
    for (size_t i = 0; i < gone.size(); ++i) {
      const Gone& g = gone[i];
      // At the third deletion, for example, 3 packets have been opened when each is flushed by
      // itself, and 4 when all wait for the common flush.
      EXPECT_EQ(g.opened, every == 1 ? i + 1 : 4u) << g.path;
      const std::string body = "packet " + std::to_string(i + 1);
      EXPECT_NE(std::find(g.copies.begin(), g.copies.end(), body), g.copies.end()) << g.path;
    }
    EXPECT_EQ(bodies(base("FIDO")).size(), 4u);
    EXPECT_TRUE(names(iDir / "in").empty());
  }
}

TEST_F(InboundTest, LinksAndSpecialFilesAreNotOpened) {
  good("00000001.pkt", "real");
  ASSERT_TRUE(Env::host().makeDir(iDir / "elsewhere"));
  writePacket(iDir / "elsewhere/target.pkt", "2:240/5", "2:240/1", {echoMsg("FIDO", "linked")}, "PW");
  // The target is a good packet with the right password, so "linked" would show up in FIDO if the
  // link were followed.
  ASSERT_EQ(symlink((iDir / "elsewhere/target.pkt").c_str(), (iDir / "in/00000002.pkt").c_str()), 0);
  // Opening a FIFO for reading waits for a writer, and there is none here: a toss that opened it
  // would hang.
  ASSERT_EQ(mkfifo((iDir / "in/00000003.pkt").c_str(), 0600), 0);
  ASSERT_TRUE(Env::host().makeDir(iDir / "in/00000004.pkt"));
  // Each is named once in a run, however often the run looks.
  logged();
  ::testing::internal::CaptureStdout();
  {
    // Both passes use one Inbound object, since the skipped names have to be remembered from the
    // first pass to the second for each to be logged once.
    Inbound inbound(iCfg, *iWriter);
    inbound.tossDirectory(iDir / "in", InboundKind::kSecure);
    // A new packet between the passes shows that the second one really goes through the directory
    // again.
    good("00000005.pkt", "later");
    inbound.tossDirectory(iDir / "in", InboundKind::kSecure);
    iSession->close();
  }
  flushConsole();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(bodies(base("FIDO")), (std::vector<std::string>{"real", "later"}));
  EXPECT_EQ(names(iDir / "in"), (std::vector<std::string>{"00000002.pkt", "00000003.pkt", "00000004.pkt"}));
  EXPECT_TRUE(Env::host().exists(iDir / "elsewhere/target.pkt"));
  const std::string log = logged();
  for (const char* name : {"00000002.pkt", "00000003.pkt", "00000004.pkt"}) {
    const std::string line = "'" + iDir / ("in/" + std::string(name)) + "' is not a regular file, skipped\n";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << name << "\n" << log;
    if (at != std::string::npos) {
      EXPECT_EQ(log.find(line, at + 1), std::string::npos) << name << "\n" << log;
    }
  }
}

// The whole packet still lies beside its unfinished .rest file, so dropping the latter loses
// nothing: the message is tossed from the original, once.
TEST_F(InboundTest, WhatAKilledKeepingOfARestLeftIsRemoved) {
  good("00000001.pkt");
  ASSERT_TRUE(writeFileAtomically(iDir / "in/00000001.pkt.rest", "half a packet"));
  tossDir(iDir / "in");
  EXPECT_TRUE(names(iDir / "in").empty());
  EXPECT_EQ(bodies(base("FIDO")).size(), 1u);
}

// nullopt stands for an inbound that is not configured, the other path for one that does not
// exist. Both must be passed over without a log line.
TEST_F(InboundTest, ADirectoryThatIsNotThereOrNotConfiguredIsNothing) {
  Inbound inbound(iCfg, *iWriter);
  inbound.tossDirectory(std::nullopt, InboundKind::kNormal);
  inbound.tossDirectory(iDir / "missing", InboundKind::kNormal);
  EXPECT_EQ(logged(), "");
}

}  // namespace
}  // namespace qv::test
