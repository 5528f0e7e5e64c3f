// SEND through the quorvel executable: the flow files the mailer reads.
#include <string>
#include <vector>

#include "systest.h"

namespace qv::systest {
namespace {

const std::string kSendUsageLines = "\nQUORVEL SEND filename address [flo]\n\n";

// Home zone 2 (2:240/1), outbound <dir>/out given with a trailing separator.
class SendSystemTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    put("QUORVEL.CFG", "Address 2:240/1\noutbound " + path("out/") + "\n");
    put("files/news.zip", "PK");
  }
  std::string cfgEnv() const { return "QUORVEL=" + path("QUORVEL.CFG"); }
  RunResult quorvelIn(const std::string& workDir, const std::vector<std::string>& words) {
    return runProgram(binary("quorvel"), words, workDir, root(), {cfgEnv()});
  }
};

TEST_F(SendSystemTest, ListsTheFileInTheNodesFlowFile) {
  const std::string files = path("files");
  RunResult r = quorvel({"send", "^" + files + "/news.zip", "2:240/95", "crash"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(get("out/00f0005f.clo"), "^" + files + "/news.zip\n") << r.out;

  // A relative name from the current directory, the address in the home zone.
  r = quorvelIn(files, {"SEND", "news.zip", "240/95"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(get("out/00f0005f.flo"), files + "/news.zip\n") << r.out;

  // A point gets its directory, another zone its own.
  r = quorvel({"send", "#" + files + "/news.zip", "2:240/95.7", "hold"});
  EXPECT_EQ(get("out/00f0005f.pnt/00000007.hlo"), "#" + files + "/news.zip\n") << r.out;
  r = quorvel({"send", files + "/news.zip", "1:105/42", "direct"});
  EXPECT_EQ(get("out.001/0069002a.dlo"), files + "/news.zip\n") << r.out;
  EXPECT_FALSE(exists("out/.001"));
  EXPECT_FALSE(exists("out/00f0005f.bsy"));
  EXPECT_EQ(r.out.find(kSendUsageLines), std::string::npos) << r.out;
}

TEST_F(SendSystemTest, ACompleteSendIsTheLastCommand) {
  const std::string files = path("files");
  RunResult r = quorvel({"send", files + "/news.zip", "2:240/95", "crash", "send", files + "/news.zip", "2:240/96"});
  EXPECT_EQ(get("out/00f0005f.clo"), files + "/news.zip\n") << r.out;
  EXPECT_FALSE(exists("out/00f00060.flo"));
}

TEST_F(SendSystemTest, ARefusedSendAlsoEndsTheLoop) {
  const std::string files = path("files");
  // Not an address: the usage lines, and "pack" after it is no command.
  struct Case {
    std::vector<std::string> words;
    std::string reason;  // in the log at level 0
  } cases[] = {
      {{"send", "pack", "2:x"}, "Invalid address '2:x'"},
      {{"send", files + "/news.zip", "2:240/*", "send", files + "/news.zip", "2:240/96"}, "Invalid address '2:240/*'"},
      {{"send", files + "/news.zip", "0:240/95"}, "Invalid address '0:240/95'"},
      {{"send", files + "/news.zip", "2:240/95", "xmodem", "send", files + "/news.zip", "2:240/96"},
       "Unknown flavour 'xmodem'"},
      {{"send", "^", "2:240/95"}, "Unable to attach '^'"},
      {{"send", "/" + std::string(1030, 'n'), "2:240/95"}, "Path too long: '/" + std::string(1030, 'n') + "'"},
  };
  for (const Case& c : cases) {
    Env::host().remove(path("QUORVEL.LOG"));
    RunResult r = quorvel(c.words);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find(kSendUsageLines), std::string::npos) << c.words[1] << ": " << r.out;
    EXPECT_NE(get("QUORVEL.LOG").find("  " + c.reason + "\n"), std::string::npos) << get("QUORVEL.LOG");
    EXPECT_FALSE(exists("out/00f0005f.flo")) << c.words[1];
    EXPECT_FALSE(exists("out/00f00060.flo")) << c.words[1];
    EXPECT_FALSE(exists("out/00f0005f.xlo")) << c.words[1];
  }
}

TEST_F(SendSystemTest, TooFewWordsGoOnWithTheNextWord) {
  // "send news.zip": the usage lines, then news.zip is looked at as a command
  // word and skipped; the run still ends normally.
  RunResult r = quorvel({"send", "news.zip"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find(kSendUsageLines), std::string::npos) << r.out;
  EXPECT_FALSE(exists("out"));
}

}  // namespace
}  // namespace qv::systest
