// The duplicate check against crashmail's: a packet delivered to us twice,
// and what we forwarded tossed by crashmail with its dupe mode moving
// duplicates to its bad area (its dupe file holds more than this mail).
// With DupeHistory crashmail sees each message once; with DupeHistory 0 it
// counts every message of the second delivery as a dupe.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "interop/crashmailhost.h"
#include "packet/pktfile.h"
#include "platform/env.h"
#include "system/systest.h"

namespace qv {
namespace {

constexpr int kMessages = 4;

// Crashmail at 2:200/1 fed by us (2:200/2) with TEST.ECHO; we get the
// area from 2:200/5.
class DupesCrashmailTest : public CrashmailFixture {
 protected:
  void SetUp() override {
    makeSystem("qv-cmdupes-", {"qv/in", "qv/secin", "qv/out", "qv/out.sq", "qv/msg", "gen"});
    writePrefs("NODE 2:200/2.0 \"\" \"\"\n", "EXPORT 2:200/2.0\n");
    std::string prefs = read("cm.prefs");
    const std::string ignore = "DUPEMODE IGNORE\n";
    ASSERT_NE(prefs.find(ignore), std::string::npos);
    prefs.replace(prefs.find(ignore), ignore.size(), "DUPEMODE BAD\n");
    ASSERT_TRUE(writeFileAtomically(path("cm.prefs"), prefs));
    ASSERT_TRUE(writeFileAtomically(path("qv/areas.cfg"), "ECHOAREA TEST.ECHO msg/echo -$ 2:200/1 2:200/5\n"));
    systest::RunResult g = systest::runProgram(
        systest::binary("qvgen"),
        {"--from", "2:200/5", "--to", "2:200/2", "--password", "SECRET", "--messages", std::to_string(kMessages),
         "--areas", "TEST.ECHO", "--first", "a1", path("gen")},
        iDir, iDir);
    ASSERT_EQ(g.exitCode, 0) << g.err;
    iPacket = read("gen/000000a1.pkt");
    ASSERT_FALSE(iPacket.empty());
  }

  void configure(const std::string& dupeHistory) {
    ASSERT_TRUE(writeFileAtomically(path("qv/QUORVEL.CFG"),
                                    "Address 2:200/2\ninbound in\nsecinbound secin\noutbound out\nloglevel 2\n"
                                    "PacketPause 0\nNETAREA NETMAIL msg/netmail -$\nDUPEAREA DUPES msg/dupes -$\n"
                                    "Node 2:200/1\nNode 2:200/5 -pwd:SECRET\n" +
                                        dupeHistory));
  }

  // The packet delivered to us twice, each time tossed.
  void deliverTwice() {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(writeFileAtomically(path("qv/secin/000000a1.pkt"), iPacket));
      systest::RunResult r = systest::runProgram(systest::binary("quorvel"), {"toss"}, path("qv"), iDir);
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
  }

  // The packets we wrote for crashmail, moved into its inbound as bare
  // packets; how many.
  int handOver() {
    int n = 0;
    for (const std::string& f : Env::get().findFiles(path("qv/out.sq"), "*.?ut")) {
      PacketFile pkt;
      EXPECT_TRUE(pkt.openForReading(path("qv/out.sq/" + f)));
      EXPECT_TRUE(pkt.destination() == NetAddr(2, 200, 1, 0));
      pkt.close();
      EXPECT_TRUE(Env::get().rename(path("qv/out.sq/" + f), path("in/" + f.substr(0, 8) + ".pkt")));
      ++n;
    }
    return n;
  }

  // The figure of one of crashmail's summary lines ("Duplicate messages:      4").
  int logged(const std::string& label) {
    const std::string log = read("cm.log");
    size_t at = log.rfind(label);
    if (at == std::string::npos) return -1;
    return std::atoi(log.c_str() + at + label.size());
  }

  std::string iPacket;
};

TEST_F(DupesCrashmailTest, WithDupeHistoryCrashmailCountsNoDupes) {
  NEED_CRASHMAIL();
  configure("DupeHistory 1000\n");
  deliverTwice();
  ASSERT_GE(handOver(), 1);
  ASSERT_EQ(toss(), 0) << read("cm.out");
  EXPECT_EQ(logged("Duplicate messages:"), 0) << read("cm.log");
  EXPECT_EQ(msgFiles("msg/echo").size(), size_t(kMessages));
  EXPECT_TRUE(msgFiles("msg/bad").empty()) << read("cm.log");
}

TEST_F(DupesCrashmailTest, WithoutItCrashmailCountsTheSecondDeliveryAsDupes) {
  NEED_CRASHMAIL();
  configure("DupeHistory 0\n");
  deliverTwice();
  ASSERT_GE(handOver(), 1);
  ASSERT_EQ(toss(), 0) << read("cm.out");
  EXPECT_EQ(logged("Duplicate messages:"), kMessages) << read("cm.log");
  EXPECT_EQ(msgFiles("msg/echo").size(), size_t(kMessages));
  EXPECT_EQ(msgFiles("msg/bad").size(), size_t(kMessages)) << "its dupe mode moved them to its bad area";
}

}  // namespace
}  // namespace qv
