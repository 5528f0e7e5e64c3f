// Names that lead to something else than a regular file, and files that
// would cost the run all its memory: nothing hangs, nothing crashes, and
// each is said.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "systest.h"

namespace qv::systest {
namespace {

class SpecialFileTest : public SystemTest {
 protected:
  void fifo(const std::string& name) { ASSERT_EQ(mkfifo(path(name).c_str(), 0600), 0) << name; }
  bool isFifo(const std::string& name) {
    struct stat st;
    return lstat(path(name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  }
};

TEST_F(SpecialFileTest, NoRunBlocksOnAFifo) {
  const std::string kMain = "Address 2:240/1\noutbound out\nAreasCfg areas.cfg\n";
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::vector<std::string> words;
    std::string console;  // a piece of what the run prints
    std::string log;      // a piece of its log ("" for none)
    const char* staysFifo;
  } cases[] = {
      {"main file",
       [this]() { fifo("fifo.cfg"); },
       {},
       "'fifo.cfg' is not a regular file, skipped\n",
       "",
       "fifo.cfg"},
      {"include",
       [&, this]() {
         fifo("inc.cfg");
         put("fifo.cfg", "Address 2:240/1\ninclude inc.cfg\ninclude /dev/zero\n");
       },
       {},
       "fifo.cfg (Line 2): 'inc.cfg' is not a regular file, skipped\n"
       "fifo.cfg (Line 3): '/dev/zero' is not a regular file, skipped\n",
       "",
       "inc.cfg"},
      {"areas file",
       [&, this]() {
         fifo("areas.cfg");
         put("fifo.cfg", kMain);
       },
       {"link"},
       "Areas file 'areas.cfg' is not a regular file, not rewritten\n",
       "  Areas file 'areas.cfg' is not a regular file, not rewritten\n",
       "areas.cfg"},
      {"log",
       [&, this]() {
         fifo("QUORVEL.LOG");
         put("fifo.cfg", kMain);
       },
       {},
       "Unable to open log file 'QUORVEL.LOG': Not a regular file\n",
       "",
       "QUORVEL.LOG"},
      {"flow file",
       [&, this]() {
         put("fifo.cfg", kMain);
         ASSERT_TRUE(Env::host().makeDir(path("out")));
         fifo("out/00f0005f.flo");
       },
       {"send", "/files/news.zip", "2:240/95"},
       "",
       "  'out/00f0005f.flo' is a link or not a regular file\n",
       "out/00f0005f.flo"},
  };
  for (const Case& c : cases) {
    Env::host().removeTree(dir());
    ASSERT_TRUE(Env::host().makeDir(dir()));
    c.setup();
    RunWrap wrap;
    wrap.timeoutSeconds = 120;  // a hang, not a slow run
    RunResult r = quorvel(c.words, {"QUORVEL=fifo.cfg"}, wrap);
    EXPECT_EQ(r.exitCode, 0) << c.what << " (124: it hung)";
    EXPECT_NE(r.out.find(c.console), std::string::npos) << c.what << ": " << r.out;
    if (!c.log.empty()) {
      EXPECT_NE(get("QUORVEL.LOG").find(c.log), std::string::npos) << c.what << ": " << get("QUORVEL.LOG");
    }
    EXPECT_TRUE(isFifo(c.staysFifo)) << c.what;
    // A run that never blocks leaves no busy flag to hold the node back.
    EXPECT_FALSE(exists("out/00f0005f.bsy")) << c.what;
  }
}

// A device named as the areas file stays a device.
TEST_F(SpecialFileTest, AreasFileThatIsADeviceOrDirectory) {
  put("QUORVEL.CFG", "Address 2:240/1\nAreasCfg areas.cfg\n");
  ASSERT_TRUE(Env::host().makeDir(path("areas.cfg")));
  RunResult r = quorvel({"link"});
  EXPECT_NE(r.out.find("Areas file 'areas.cfg' is not a regular file, not rewritten\n"), std::string::npos) << r.out;
  EXPECT_TRUE(Env::host().isDirectory(path("areas.cfg")));
  Env::host().removeDir(path("areas.cfg"));
  if (getuid() != 0) GTEST_SKIP() << "making a device takes root";
  // A copy of /dev/null of our own: a fault here must not touch the real one.
  ASSERT_EQ(mknod(path("areas.cfg").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  r = quorvel({"link"});
  EXPECT_NE(r.out.find("Areas file 'areas.cfg' is not a regular file, not rewritten\n"), std::string::npos) << r.out;
  EXPECT_NE(get("QUORVEL.LOG").find("  Areas file 'areas.cfg' is not a regular file, not rewritten\n"),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(lstat(path("areas.cfg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A huge file is read line by line: the memory stays small and the line
// that is far too long is refused.
TEST_F(SpecialFileTest, AHugeIncludeCostsNoMemory) {
  put("QUORVEL.CFG", "Address 2:240/1\ninclude big.cfg\nAka 2:240/2\n");
  put("areas.cfg", "ECHOAREA A /a 2:240/5\n");
  put("big.cfg", "");
  ASSERT_TRUE(Env::host().truncateFile(path("big.cfg"), 128ull << 20));  // sparse: 128 MB of NUL bytes
  RunWrap wrap;
  wrap.setup = "ulimit -v 60000";  // 60 MB of address space in all
  wrap.timeoutSeconds = 60;
  RunResult r = quorvel({"link"}, {}, wrap);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("big.cfg (Line 1): line too long\nLogfile: QUORVEL.LOG\n", 0), 0u) << r.out;
  // What could have been lost with the line is not lost from the areas file.
  EXPECT_EQ(get("areas.cfg"), "ECHOAREA A /a 2:240/5\n");
  EXPECT_NE(get("QUORVEL.LOG").find("  Line 1 of 'big.cfg' is too long, areas file 'areas.cfg' not rewritten\n"),
            std::string::npos)
      << get("QUORVEL.LOG");
}

}  // namespace
}  // namespace qv::systest
