// A failing machine and a careless sysop: a full disk, files the run may
// not read, a run as root. Nothing the sysop wrote is lost, and each
// failure is said.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "systest.h"

namespace qv::systest {
namespace {

const char* kAreas =
    "; the sysop's areas\n"
    "ECHOAREA A mail/a 2:240/5\n"
    "ECHOAREA B mail/b 2:240/6\n";

class FailingMachineTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    put("QUORVEL.CFG", "Address 2:240/1\noutbound out\nAreasCfg areas.cfg\n");
    put("areas.cfg", kAreas);
  }
  FileInfo info(const std::string& name) {
    FileInfo i;
    EXPECT_TRUE(Env::host().fileInfo(path(name), &i)) << name;
    return i;
  }
  static size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }
  // Lets nobody into the system's directory and read its configuration.
  void openUp() {
    ASSERT_EQ(chmod(root().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir().c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("QUORVEL.CFG").c_str(), 0644), 0);
  }
};

// No file may grow: the log, the flow file and the new areas file all fail
// to be written, and the run says so once and loses nothing.
TEST_F(FailingMachineTest, FullDisk) {
  const std::string oldLog = " 01-Jan-2026 00:00:00  Quorvel ended.\n";
  put("QUORVEL.LOG", oldLog);
  RunWrap wrap;
  wrap.setup = "ulimit -f 0; trap '' XFSZ";
  wrap.consoleThroughPipe = true;
  RunResult r = quorvel({"send", "/files/news.zip", "2:240/95"}, {}, wrap);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(count(r.out, "Unable to write log file 'QUORVEL.LOG': File too large\n"), 1u) << r.out;
  EXPECT_EQ(get("QUORVEL.LOG"), oldLog);
  EXPECT_EQ(get("areas.cfg"), kAreas);
  // The flow file made for the line is gone again, and so is the flag.
  EXPECT_FALSE(exists("out/00f0005f.flo"));
  EXPECT_FALSE(exists("out/00f0005f.bsy"));
  std::vector<std::string> names;
  for (const DirEntry& e : Env::host().listDir(dir())) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"QUORVEL.CFG", "QUORVEL.LOG", "areas.cfg", "out"}));

  // With room again the same run writes everything.
  r = quorvel({"send", "/files/news.zip", "2:240/95"});
  EXPECT_EQ(get("out/00f0005f.flo"), "/files/news.zip\n");
  EXPECT_EQ(r.out.find("Unable to write log file"), std::string::npos) << r.out;
  EXPECT_EQ(get("QUORVEL.LOG").rfind(oldLog, 0), 0u);
}

// An areas file the run may not read is left as it is, never emptied.
TEST_F(FailingMachineTest, AreasFileTheRunMayNotRead) {
  if (!canRunUnprivileged()) GTEST_SKIP() << "needs root and setpriv";
  openUp();
  struct Case {
    const char* what;
    int mode;
  } cases[] = {{"left as root's 0600 by a run under sudo", 0600}, {"mode 000", 0}};
  for (const Case& c : cases) {
    put("areas.cfg", kAreas);
    ASSERT_EQ(chmod(path("areas.cfg").c_str(), static_cast<mode_t>(c.mode)), 0);
    Env::host().remove(path("QUORVEL.LOG"));
    RunWrap wrap;
    wrap.unprivileged = true;
    RunResult r = quorvel({"link"}, {}, wrap);
    EXPECT_EQ(r.exitCode, 0) << c.what << r.err;
    EXPECT_NE(get("QUORVEL.LOG").find("  Unable to read areas file 'areas.cfg': Permission denied\n"),
              std::string::npos)
        << c.what << ": " << get("QUORVEL.LOG");
    EXPECT_EQ(get("areas.cfg"), kAreas) << c.what;
    FileInfo i = info("areas.cfg");
    EXPECT_EQ(i.mode, c.mode) << c.what;
    EXPECT_EQ(i.owner, 0u) << c.what;
  }
}

// An outbound the run may not write to fails at once, with the reason.
TEST_F(FailingMachineTest, OutboundTheRunMayNotWrite) {
  if (!canRunUnprivileged()) GTEST_SKIP() << "needs root and setpriv";
  openUp();
  ASSERT_TRUE(Env::host().makeDir(path("out")));
  ASSERT_EQ(chmod(path("out").c_str(), 0755), 0);
  RunWrap wrap;
  wrap.unprivileged = true;
  wrap.timeoutSeconds = 20;
  auto start = std::chrono::steady_clock::now();
  RunResult r = quorvel({"send", "/files/news.zip", "2:240/95"}, {}, wrap);
  // No waiting for a flag: ten waits of half a second would take five.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(get("QUORVEL.LOG").find("  Unable to create busy flag 'out/00f0005f.bsy': Permission denied\n"),
            std::string::npos)
      << get("QUORVEL.LOG");
  EXPECT_EQ(get("QUORVEL.LOG").find("Unable to lock"), std::string::npos);
  EXPECT_TRUE(Env::host().listDir(path("out")).empty());
}

// A run as root keeps the sysop's file the sysop's.
TEST_F(FailingMachineTest, ARunAsRootKeepsOwnerGroupAndMode) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chown(path("areas.cfg").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path("areas.cfg").c_str(), 0640), 0);
  RunResult r = quorvel({"link"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(get("areas.cfg"), "ECHOAREA A mail/a -p2:240/1 5 \nECHOAREA B mail/b -p2:240/1 6 \n");
  FileInfo i = info("areas.cfg");
  EXPECT_EQ(i.owner, 65534u);
  EXPECT_EQ(i.group, 65534u);
  EXPECT_EQ(i.mode, 0640);
}

}  // namespace
}  // namespace qv::systest
