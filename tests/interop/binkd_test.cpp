// Flow files, names and busy flags written by SEND, read by a real binkd
// calling another on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/killpoints.h"
#include "common/standinenv.h"
#include "common/tempdir.h"
#include "config/sysconfig.h"
#include "interop/binkdpair.h"
#include "outbound/flowfile.h"
#include "outbound/ownaddr.h"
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

// An attach killed at each of its changes, the write at the kill point torn
// in half, while binkd may call at any moment (with kill-old-bsy it takes a
// flag the killed run left). The line is to name a file whose first half
// names another one: a torn first line would have binkd send that other
// file, and delete it. It never does; the whole line, once written, sends
// the file it names.
TEST(Binkd, NeverSendsWhatAKilledAttachTore) {
  if (test::BinkdPair::findBinkd().empty()) {
    GTEST_SKIP() << "binkd is not installed (Debian package binkd; scripts/install-deps installs it)";
  }
  test::TempDir root{"qv-binkd"};
  ASSERT_FALSE(root.path().empty());
  test::BinkdPair pair(root.path());
  test::ShowLogsOnFailure showLogs(pair);
  ASSERT_TRUE(pair.start()) << pair.error();
  SystemConfig cfg;
  ASSERT_TRUE(cfg.iMainAddress.parse("2:5020/1"));
  cfg.iAkas.insert(std::make_unique<NetAddr>(cfg.iMainAddress));
  cfg.iOutbound = pair.a("/outb");
  const std::string files = pair.a("/files");
  const std::string inb = pair.b("/inb");
  // The line "^" + path + "\n" torn in half is "^" + files + "/victim".
  const std::string victim = files + "/victim";
  const std::string path = victim + std::string(files.size() + 1 + 6, 'z');
  ASSERT_EQ((path.size() + 2) / 2, victim.size() + 1);
  ASSERT_TRUE(writeFileAtomically(victim, "not to be sent\n"));
  ASSERT_TRUE(writeFileAtomically(path, "the bundle\n"));
  const std::string flag = pair.a("/outb/139c0002.bsy");
  int changes = 0;
  for (int at = 1;; ++at) {
    SCOPED_TRACE("killed at change " + std::to_string(at));
    bool killed = false;
    {
      test::KillEnv env(at, test::KillEnv::Mode::Kill, test::KillEnv::Write::kTorn);
      ScopedEnv scoped(env);
      attachFile(cfg, addr("2:5020/2"), 'F', '^', path);
      killed = env.killed();
      changes = env.changes();
    }
    if (!killed) break;
    Env::host().remove(flag);  // kill-old-bsy
    EXPECT_EQ(pair.poll(), 0) << pair.clientLog();
    EXPECT_FALSE(hostFile(joinPath(inb, "victim"))) << pair.clientLog();
    EXPECT_EQ(text(victim), "not to be sent\n");
    // What the kill left is tidied by the next run that takes the node.
    {
      BusyFlag next(cfg, addr("2:5020/2"));
      ASSERT_TRUE(next.lock());
      tidyFlowFiles(outboundNames(cfg), addr("2:5020/2"));
    }
    std::string left;
    for (const DirEntry& e : Env::host().listDir(pair.a("/outb")))
      if (!e.isDir) left += e.name + " ";  // binkd keeps the point directory it made
    EXPECT_EQ(left, "") << "nothing left for the mailer";
    if (HasFailure()) return;
  }
  EXPECT_EQ(changes, 5);  // flag, hidden flow file, its line, rename, flag
  // Killed only at the flag's removal, the line was whole and the file went;
  // the attach that ran to its end listed it once more.
  Env::host().remove(joinPath(inb, baseName(path)));
  if (!hostFile(path)) {
    ASSERT_TRUE(writeFileAtomically(path, "the bundle\n"));
  }
  EXPECT_EQ(pair.poll(), 0) << pair.clientLog();
  EXPECT_EQ(text(joinPath(inb, baseName(path))), "the bundle\n") << pair.clientLog();
  EXPECT_FALSE(hostFile(joinPath(inb, "victim")));
  EXPECT_FALSE(hostFile(path));  // '^': deleted after sending
}

}  // namespace
}  // namespace qv
