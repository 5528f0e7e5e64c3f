#include "outbound/send.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/logsink.h"
#include "common/standinenv.h"
#include "common/tempdir.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "platform/env.h"

namespace qv {
namespace {

using test::hostFileText;

const char* kUsage = "\nQUORVEL SEND filename address [flo]\n\n";

// Home zone 2 (main address 2:240/1), outbound <dir>/out, current
// directory <dir>/files.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(iDir.path().empty());
    ASSERT_TRUE(iCfg.iMainAddress.parse("2:240/1"));
    iCfg.iAkas.insert(std::make_unique<NetAddr>(iCfg.iMainAddress));
    iCfg.iOutbound = iDir / "out";
    iEnv.iCwd = iDir / "files";
  }
  // Runs SEND; the console output goes to *console.
  bool send(const std::vector<std::string>& words, std::string* console = nullptr) {
    ScopedEnv scoped(iEnv);
    ::testing::internal::CaptureStdout();
    bool ends = runSend(iCfg, words);
    std::fflush(stdout);
    // Collected even when the caller wants no text: a capture left open would make the next
    // CaptureStdout abort.
    std::string text = ::testing::internal::GetCapturedStdout();
    if (console) *console = text;
    return ends;
  }
  // Joined without a separator, so `/00f0005f.flo` lies inside the outbound while
  // `.001/0069002a.dlo` lies in a sibling directory named `out.001`.
  std::string out(const std::string& rest) const { return iDir / "out" + rest; }

  test::TempDir iDir{"qv-outb"};
  SystemConfig iCfg;
  test::StandInEnv iEnv;
};

TEST_F(SendTest, AttachesToTheDestinationsFlowFile) {
  const std::string files = iDir / "files";
  struct Case {
    std::vector<std::string> words;
    // Net and node are four hex digits each: 240/95 is 00f0 and 005f. A point adds a `.pnt`
    // directory and eight digits; a zone other than home zone 2 adds three to the outbound path,
    // so zone 10 gives `.00a`. The extension follows the flavour: with none, Normal, o or f it is
    // `.flo`.
    const char* flowFile;  // after the outbound path
    // A relative name is completed from the current directory, and a `^` or `#` prefix stays in
    // front of the full path.
    std::string line;
  } cases[] = {
      {{"^" + files + "/news.zip", "2:240/95", "crash"}, "/00f0005f.clo", "^" + files + "/news.zip\n"},
      {{"news.zip", "2:240/95"}, "/00f0005f.flo", files + "/news.zip\n"},
      {{"#sub/../list.txt", "240/95", "Normal", "ignored", "words"}, "/00f0005f.flo", "#" + files + "/list.txt\n"},
      {{"a.zip", "95", "o"}, "/00f0005f.flo", files + "/a.zip\n"},  // net from the main address
      {{"b.zip", "2:240/95.7", "hold"}, "/00f0005f.pnt/00000007.hlo", files + "/b.zip\n"},
      {{"c.zip", "1:105/42", "direct"}, ".001/0069002a.dlo", files + "/c.zip\n"},
      {{"d.zip", "10:1/1.1", "I"}, ".00a/00010001.pnt/00000001.ilo", files + "/d.zip\n"},
      {{"/x/e.zip", "2:240/96", "f"}, "/00f00060.flo", "/x/e.zip\n"},
  };
  for (const Case& c : cases) {
    std::string flow = out(c.flowFile);
    // Three cases share 00f0005f.flo, so the earlier lines are kept to show that SEND appends.
    std::string before = Env::host().exists(flow) ? hostFileText(flow) : "";
    std::string console;
    EXPECT_TRUE(send(c.words, &console)) << c.words[0];
    EXPECT_EQ(console, "") << c.words[0];
    EXPECT_EQ(hostFileText(flow), before + c.line) << c.words[0];
  }
}

TEST_F(SendTest, TooFewWordsLetTheLoopGoOn) {
  std::string console;
  EXPECT_FALSE(send({}, &console));
  EXPECT_EQ(console, kUsage);
  EXPECT_FALSE(send({"news.zip"}, &console));
  EXPECT_EQ(console, kUsage);
  EXPECT_FALSE(Env::host().exists(out("")));
}

TEST_F(SendTest, RefusalsAttachNothingAndEndTheLoop) {
  const std::string files = iDir / "files";
  const std::string longName(1100, 'n');
  struct Case {
    std::vector<std::string> words;
    // A line break in the words is logged as `?`, which keeps the message on one line.
    std::string reason;  // the level-0 log line (after its stamp)
  } refused[] = {
      {{"news.zip", "2:240/*"}, "Invalid address '2:240/*'"},  // a pattern, not a destination
      {{"news.zip", "*"}, "Invalid address '*'"},
      {{"news.zip", "0:240/95"}, "Invalid address '0:240/95'"},  // zone 0
      {{"news.zip", "2:240/95x"}, "Invalid address '2:240/95x'"},
      {{"news.zip", "pack"}, "Invalid address 'pack'"},
      {{"news.zip", ""}, "Invalid address ''"},
      {{"news.zip", "2:240/95\nQuorvel ended."}, "Invalid address '2:240/95?Quorvel ended.'"},
      {{"news.zip", "2:240/95", "x"}, "Unknown flavour 'x'"},  // a flavour the mailer never sends
      {{"news.zip", "2:240/95", "Urgent"}, "Unknown flavour 'Urgent'"},
      {{"news.zip", "2:240/95", ""}, "Unknown flavour ''"},
      {{"^", "2:240/95"}, "Unable to attach '^'"},  // no file after the prefix
      {{"#", "2:240/95", "crash"}, "Unable to attach '#'"},
      {{"", "2:240/95"}, "Unable to attach ''"},
      {{longName, "2:240/95"}, "Path too long: '" + files + "/" + longName + "'"},
      {{"news.zip", "2:x", "xmodem"}, "Invalid address '2:x'"},  // each reason is said
      {{"news.zip", "2:x", "xmodem"}, "Unknown flavour 'xmodem'"},
  };
  openLog(iDir / "qv.log");
  for (const Case& c : refused) {
    std::string console;
    EXPECT_TRUE(send(c.words, &console)) << c.reason;
    // Printed once even when two reasons are logged, as for `2:x` with `xmodem`.
    EXPECT_EQ(console, kUsage) << c.reason;
  }
  closeLog();
  std::string log = hostFileText(iDir / "qv.log");
  // The two blanks before and the newline after pin the reason as the whole message.
  for (const Case& c : refused) EXPECT_NE(log.find("  " + c.reason + "\n"), std::string::npos) << c.reason;
  EXPECT_EQ(log.find("\nQuorvel ended."), std::string::npos) << log;
  // The outbound may be absent or empty; testing for it first avoids listing a missing directory.
  EXPECT_TRUE(!Env::host().exists(out("")) || Env::host().listDir(out("")).empty());

  // With no main address, "240/95" would be zone 0.
  SystemConfig bare;
  bare.iOutbound = iDir / "out";
  ScopedEnv scoped(iEnv);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(runSend(bare, {"news.zip", "240/95"}));
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kUsage);
  EXPECT_FALSE(Env::host().exists(out("/00f0005f.flo")));
}

TEST_F(SendTest, NoFullPathAttachesNothing) {
  iEnv.iCwd = "";  // the current directory is unknown
  ScopedEnv scoped(iEnv);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(runSend(iCfg, {"news.zip", "2:240/95"}));
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kUsage);
  EXPECT_FALSE(Env::host().exists(out("/00f0005f.flo")));
}

// A flow file holds one name to a line, so this name would add a second entry. Unlike the refusals
// above, it prints no usage text.
TEST_F(SendTest, ALineBreakInTheNameIsLoggedAndRefused) {
  test::CapturedLog log;
  std::string console;
  EXPECT_TRUE(send({"^a\n^/etc/passwd", "2:240/95"}, &console));
  EXPECT_EQ(console, "");
  EXPECT_EQ(log.text(), "Unable to attach '" + iDir.path() + "/files/a?^/etc/passwd'\n");
  EXPECT_FALSE(Env::host().exists(out("/00f0005f.flo")));
}

// SEND takes a node's flag by the configured limit: a flag of a process
// that runs goes only once it is older than BusyFlagLimit.
TEST_F(SendTest, AStaleFlagIsTakenByTheConfiguredLimit) {
  const std::string flag = out("/00f0005f.bsy");
  const std::string flow = out("/00f0005f.flo");
  struct Case {
    uint32_t limit;
    bool taken;
  } cases[] = {{60, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ASSERT_TRUE(Env::host().makeDirs(out("")));
    // The flag names this test's own process, which is running, so age alone can make it stale.
    ASSERT_TRUE(Env::host().createExclusive(flag, std::to_string(getpid()) + "\n"));
    iCfg.iBusyFlagLimit = c.limit;
    // Two hours ahead makes the flag 120 minutes old: past a limit of 60, while with 0 it stays
    // and nothing is attached.
    iEnv.iNow = Env::host().now() + 2 * 60 * 60;
    iEnv.iSleeps.clear();
    test::CapturedLog log;
    EXPECT_TRUE(send({"/f/news.zip", "2:240/95"}));
    EXPECT_EQ(hostFileText(flow), c.taken ? "/f/news.zip\n" : "<missing>");
    EXPECT_EQ(Env::host().exists(flag), !c.taken);
    EXPECT_EQ(log.text().find("Removed stale busy flag '" + flag + "', 120 minutes old") != std::string::npos, c.taken)
        << log.text();
    // A flag or flow file left over would spoil the next case, which creates the flag anew and
    // expects `<missing>` for the flow file.
    Env::host().remove(flag);
    Env::host().remove(flow);
  }
}

}  // namespace
}  // namespace qv
