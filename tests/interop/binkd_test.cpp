// Flow files, names and busy flags written by SEND, read by a real binkd
// calling another on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/standinenv.h"
#include "common/tempdir.h"
#include "config/sysconfig.h"
#include "interop/binkdpair.h"
#include "outbound/flowfile.h"
#include "outbound/send.h"
#include "platform/env.h"

namespace qv {
namespace {

using test::addr;

bool hostFile(const std::string& p) { return Env::host().isFile(p); }
std::string text(const std::string& p) { return test::BinkdPair::readText(p); }

TEST(Binkd, SendsWhatSendAttachedAndHonoursOurBusyFlags) {
  if (test::BinkdPair::findBinkd().empty()) {
    GTEST_SKIP() << "binkd is not installed (Debian package binkd; scripts/install-deps installs it)";
  }
  test::TempDir root{"qv-binkd"};
  ASSERT_FALSE(root.path().empty());
  test::BinkdPair pair(root.path());  // stops B's server whatever happens below
  test::ShowLogsOnFailure showLogs(pair);
  ASSERT_TRUE(pair.start()) << pair.error();

  // Quorvel at A: 2:5020/1, its outbound the one A's binkd reads.
  SystemConfig cfg;
  ASSERT_TRUE(cfg.iMainAddress.parse("2:5020/1"));
  cfg.iAkas.insert(std::make_unique<NetAddr>(cfg.iMainAddress));
  cfg.iOutbound = pair.a("/outb/");  // the trailing separator is dropped
  const std::string files = pair.a("/files");
  const std::string outb = pair.a("/outb");
  const std::string inb = pair.b("/inb");
  for (const char* name : {"plain.txt", "caret.txt", "point.txt", "zone1.txt", "zone10.txt"}) {
    ASSERT_TRUE(writeFileAtomically(joinPath(files, name), std::string("contents of ") + name + "\n"));
  }

  {
    test::StandInEnv env;  // SEND runs "in" A's files directory
    env.iCwd = files;
    ScopedEnv scoped(env);
    const std::vector<std::vector<std::string>> sends = {
        {"plain.txt", "2:5020/2"},                   // relative, normal
        {"^" + files + "/caret.txt", "5020/2", "crash"},
        {files + "/point.txt", "2:5020/2.1", "hold"},
        {files + "/zone1.txt", "1:105/42", "direct"},
        {"#zone10.txt", "10:1/1"},
    };
    for (const auto& words : sends) ASSERT_TRUE(runSend(cfg, words)) << words[0];
  }
  const std::vector<std::pair<std::string, std::string>> flows = {
      {outb + "/139c0002.flo", files + "/plain.txt\n"},
      {outb + "/139c0002.clo", "^" + files + "/caret.txt\n"},
      {outb + "/139c0002.pnt/00000001.hlo", files + "/point.txt\n"},
      {outb + ".001/0069002a.dlo", files + "/zone1.txt\n"},
      {outb + ".00a/00010001.flo", "#" + files + "/zone10.txt\n"},
  };
  for (const auto& [flow, line] : flows) ASSERT_EQ(text(flow), line) << flow;

  // 1. Our flag on B's main address: binkd leaves the node alone.
  {
    BusyFlag flag(cfg, addr("2:5020/2"));
    ASSERT_EQ(flag.name(), outb + "/139c0002.bsy");
    ASSERT_TRUE(flag.lock());
    EXPECT_EQ(pair.poll(), 0) << pair.clientLog();
    std::string log = pair.clientLog();
    EXPECT_NE(log.find("the queue is empty"), std::string::npos) << log;
    EXPECT_EQ(log.find("done (to"), std::string::npos) << log;
    EXPECT_TRUE(Env::host().listDir(inb).empty()) << log;
    for (const auto& [flow, line] : flows) EXPECT_EQ(text(flow), line) << flow;
    EXPECT_TRUE(flag.unlock());
  }

  // 2. Our flag on one AKA of B only: everything else goes.
  {
    BusyFlag flag(cfg, addr("10:1/1"));
    ASSERT_EQ(flag.name(), outb + ".00a/00010001.bsy");
    ASSERT_TRUE(flag.lock());
    EXPECT_EQ(pair.poll(), 0) << pair.clientLog();
    std::string log = pair.clientLog();
    EXPECT_NE(log.find("done (to 2:5020/2@fidonet, OK"), std::string::npos) << log;
    EXPECT_NE(log.find("10:1/1@fidonet (n/a or busy)"), std::string::npos) << log;
    for (const char* name : {"plain.txt", "caret.txt", "point.txt", "zone1.txt"}) {
      EXPECT_EQ(text(joinPath(inb, name)), std::string("contents of ") + name + "\n") << name << pair.clientLog();
    }
    EXPECT_FALSE(hostFile(joinPath(inb, "zone10.txt")));
    EXPECT_FALSE(hostFile(files + "/caret.txt"));  // '^': deleted after sending
    EXPECT_EQ(text(files + "/plain.txt"), "contents of plain.txt\n");
    EXPECT_EQ(text(files + "/point.txt"), "contents of point.txt\n");
    for (size_t i = 0; i + 1 < flows.size(); ++i) EXPECT_FALSE(hostFile(flows[i].first)) << flows[i].first;
    EXPECT_EQ(text(flows.back().first), flows.back().second);  // untouched under our flag
    EXPECT_TRUE(flag.unlock());
  }

  // 3. The flag gone, the next poll takes the rest.
  EXPECT_EQ(pair.poll(), 0) << pair.clientLog();
  EXPECT_EQ(text(joinPath(inb, "zone10.txt")), "contents of zone10.txt\n") << pair.clientLog();
  EXPECT_TRUE(hostFile(files + "/zone10.txt"));  // '#': kept, cut to nothing
  EXPECT_EQ(Env::host().fileSize(files + "/zone10.txt"), 0);
  EXPECT_FALSE(hostFile(flows.back().first));
}

}  // namespace
}  // namespace qv
