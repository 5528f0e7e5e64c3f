// The quorvel executable over its command words, run in a fresh directory.
#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/textcase.h"
#include "systest.h"

namespace qv::systest {
namespace {

// Each expected console text in these tests starts with this line, even where the log then turns
// out not to open.
const std::string kLogfile = "Logfile: QUORVEL.LOG\n";
const std::string kUsage =
    "\nQuorvel 1.0\n\nSyntax: QUORVEL <SCAN|TOSS|LINK|PACK|ROUTE|SEND> [options]\n\n";
// Printed when fewer than two words follow SEND. The words after it are then read as commands of
// their own.
const std::string kSendUsage = "\nQUORVEL SEND filename address [flo]\n\n";

// The word comes back byte for byte as typed, so an empty word gives "Unknown command '' skipped."
std::string unknown(const std::string& word) { return "Unknown command '" + word + "' skipped.\n"; }
// UNPACK (also the first step of TOSS) says it is at work, configured or not.
const std::string kUnpacking = "Unpacking\n";

// The messages of the log, stamps checked and taken off.
std::vector<std::string> logLines(const std::string& log) {
  // Compiled once and kept for later calls. The pattern wants one space before the stamp and two
  // after it; group 1 is the month, so the message itself is group 2.
  static const std::regex line(
      R"( \d\d-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{4} \d\d:\d\d:\d\d  (.*))");
  std::vector<std::string> out;
  size_t at = 0;
  // An empty log skips the loop and gives an empty list without a failure, so the callers'
  // comparison has to notice it.
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    // A last line without its newline is reported and left out. ADD_FAILURE does not end the test,
    // so the caller still gets the lines read before it.
    if (end == std::string::npos) {
      ADD_FAILURE() << "log does not end with a newline: " << log;
      break;
    }
    std::smatch m;
    // A named string, not a temporary: the match results point into it and are read after
    // regex_match returns.
    std::string text = log.substr(at, end - at);
    if (std::regex_match(text, m, line))
      out.push_back(m[2]);
    else
      ADD_FAILURE() << "not a log line: '" << text << "'";
    at = end + 1;
  }
  return out;
}

// The two lines that frame a run. A run without words leaves just these.
const std::vector<std::string> kStartedEnded = {"Quorvel started.", "Quorvel ended."};
// The summary of a TOSS that found nothing.
const std::string kNoToss = "Toss: packets 0, echomail 0, netmail 0, dupes 0, bad 0, forwarded 0, set aside 0";

class DriverTest : public SystemTest {};

TEST_F(DriverTest, NoWordsGivesUsageAndAWholeRunInTheLog) {
  RunResult r = quorvel({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kLogfile + kUsage);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(logLines(get("QUORVEL.LOG")), kStartedEnded);
}

TEST_F(DriverTest, LaterRunsAppendToTheLog) {
  // The stamp has to fit the pattern in logLines. If a run began the log anew instead of
  // appending, the first "Quorvel ended." expected below would be missing.
  put("QUORVEL.LOG", " 01-Jan-2026 00:00:00  Quorvel ended.\n");
  quorvel({});
  quorvel({"scan"});
  EXPECT_EQ(logLines(get("QUORVEL.LOG")),
            (std::vector<std::string>{"Quorvel ended.", "Quorvel started.", "Quorvel ended.", "Quorvel started.",
                                      "Scan: exported 0, copies 0, left 0, locked 0", "Quorvel ended."}));
}

TEST_F(DriverTest, CommandWordsAreRecognisedInAnyCase) {
  // The last row also repeats a command: UnPack and three spellings of TOSS make four "Unpacking"
  // lines in one run, where the other rows make two.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"unpack", "toss", "scan", "afix", "route", "pack", "link"},
           {"UNPACK", "TOSS", "SCAN", "AFIX", "ROUTE", "PACK", "LINK"},
           {"UnPack", "tOSS", "Scan", "AFix", "RoUtE", "paCK", "Link", "toss", "toss"}}) {
    RunResult r = quorvel(words);
    EXPECT_EQ(r.exitCode, 0);
    std::string said = kLogfile;
    for (const std::string& w : words) {
      // The other words must print nothing. One that was not recognised would add its "Unknown
      // command" line and break the comparison.
      if (equalsNoCase(w, "unpack") || equalsNoCase(w, "toss")) said += kUnpacking;
    }
    EXPECT_EQ(r.out, said) << words[0];
  }
  // Without a configuration TOSS, SCAN, ROUTE and PACK end with their
  // summary of nothing, and PACK has no outbound.
  auto logOf = [](const std::vector<std::string>& words) {
    // Builds the log expected of one run. The words are compared exactly, so callers pass them in
    // lower case. UNPACK, AFIX and LINK leave no line here, which is why the lists below omit
    // them.
    std::vector<std::string> out = {"Quorvel started."};
    for (const std::string& w : words) {
      if (w == "toss") out.push_back(kNoToss);
      if (w == "scan") out.push_back("Scan: exported 0, copies 0, left 0, locked 0");
      if (w == "route") out.push_back("Route: routed 0, copies 0, files 0, left 0, locked 0");
      if (w == "pack") {
        out.push_back("No outbound configured");
        out.push_back("Pack: bundles 0, bare packets 0");
      }
    }
    out.push_back("Quorvel ended.");
    return out;
  };
  // The log is not removed between the three runs, so their expected lines are joined in the order
  // of the runs. The third ends with two more toss summaries for its repeated words.
  std::vector<std::string> three;
  for (const std::vector<std::string>& words : {std::vector<std::string>{"toss", "scan", "route", "pack"},
                                                 std::vector<std::string>{"toss", "scan", "route", "pack"},
                                                 std::vector<std::string>{"toss", "scan", "route", "pack", "toss",
                                                                          "toss"}}) {
    const std::vector<std::string> one = logOf(words);
    three.insert(three.end(), one.begin(), one.end());
  }
  EXPECT_EQ(logLines(get("QUORVEL.LOG")), three);
}

TEST_F(DriverTest, UnknownWordsAreSkippedOnTheConsoleOnly) {
  // Near misses: a letter too many, a digit added, a prefix, an empty word, a trailing semicolon
  // and a byte outside ASCII. The one real command among them must still run, in its place in the
  // order.
  RunResult r = quorvel({"tosss", "toss", "Scan2", "sca", "", "AFIX;", "t\xf6ss"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kLogfile + unknown("tosss") + kUnpacking + unknown("Scan2") + unknown("sca") + unknown("") +
                       unknown("AFIX;") + unknown("t\xf6ss"));
  // Nothing about the six skipped words may reach the log; the toss is there as if it stood alone.
  EXPECT_EQ(logLines(get("QUORVEL.LOG")),
            (std::vector<std::string>{"Quorvel started.", kNoToss, "Quorvel ended."}));
}

TEST_F(DriverTest, SendWithoutAddressPrintsItsUsageAndGoesOn) {
  // In the first case "x" is no complete SEND, so it is read again as a command and reported as
  // unknown. In the third, "toss" after SEND is likewise not taken for a file name but runs and
  // says "Unpacking".
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"send", "x"}, kSendUsage + unknown("x")},
      {{"SEND"}, kSendUsage},
      {{"Send", "toss"}, kSendUsage + kUnpacking},
      {{"toss", "send", "link"}, kUnpacking + kSendUsage},
      {{"bogus", "send", "x"}, unknown("bogus") + kSendUsage + unknown("x")},
  };
  for (const Case& c : cases) {
    RunResult r = quorvel(c.words);
    EXPECT_EQ(r.exitCode, 0);
    // The first word and the number of words tell in a failure which case it was.
    EXPECT_EQ(r.out, kLogfile + c.out) << c.words[0] << " " << c.words.size();
  }
}

TEST_F(DriverTest, CompleteSendEndsTheCommandLine) {
  // A system where the SEND itself can succeed, so what follows it shows.
  put("QUORVEL.CFG", "Address 2:240/1\noutbound " + path("out") + "\n");
  put("out/.keep", "");
  put("news.zip", "PK");
  const std::vector<std::string> env = {"QUORVEL=" + path("QUORVEL.CFG")};
  // Words after a complete SEND must leave no trace: "bogus" would be reported as unknown, "toss"
  // would say "Unpacking" and a bare "send" would print its usage. A word before SEND is still
  // handled, so "first" is reported and "second" is not.
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"send", "news.zip", "2:240/95", "crash", "bogus"}, ""},
      {{"send", "news.zip", "2:240/95", "hold", "bogus", "toss", "send"}, ""},
      // Appended: at -O3 GCC 12 warns falsely (-Wrestrict) on "^" + string.
      {{"first", "SEND", std::string("^").append(path("news.zip")), "2:240/95", "crash", "second"}, unknown("first")},
      {{"send", "news.zip", "2:240/95"}, ""},
  };
  for (const Case& c : cases) {
    RunResult r = quorvel(c.words, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kLogfile + c.out) << c.words[0] << " " << c.words.size();
  }
}

TEST_F(DriverTest, LinkAfterTossWarnsOnlyWithLinkOnTheFly) {
  const std::string warning = "Linken der Messages ist nicht explizit nötig.";
  const std::vector<std::string> env = {"QUORVEL=" + path("QUORVEL.CFG")};
  // The warning needs both the keyword and a TOSS earlier on the same command line: LINK alone or
  // LINK before TOSS stays silent. It comes once for each LINK, so the second case expects it
  // twice.
  struct Case {
    std::string config;
    std::vector<std::string> words;
    bool warns;
  } cases[] = {
      {"Address 2:240/1\nLinkOnTheFly\n", {"toss", "LINK"}, true},
      {"Address 2:240/1\nLinkOnTheFly\n", {"TOSS", "link", "link"}, true},
      {"Address 2:240/1\nLinkOnTheFly\n", {"link"}, false},
      {"Address 2:240/1\nLinkOnTheFly\n", {"link", "toss"}, false},
      {"Address 2:240/1\n", {"toss", "link"}, false},
  };
  for (const Case& c : cases) {
    put("QUORVEL.CFG", c.config);
    // Runs append to the log, so without this the warnings of earlier cases would be counted
    // again.
    Env::host().remove(path("QUORVEL.LOG"));
    RunResult r = quorvel(c.words, env);
    EXPECT_EQ(r.exitCode, 0);
    size_t shown = 0;
    // Counts the occurrences by searching on from one byte after the last hit until find returns
    // npos.
    for (size_t at = r.out.find(warning); at != std::string::npos; at = r.out.find(warning, at + 1))
      ++shown;
    std::vector<std::string> lines = logLines(get("QUORVEL.LOG"));
    size_t logged = std::count(lines.begin(), lines.end(), warning);
    // Covers just the two spellings used in the table; a case written "Link" would not be counted.
    size_t links = std::count(c.words.begin(), c.words.end(), "link") +
                   std::count(c.words.begin(), c.words.end(), "LINK");
    EXPECT_EQ(shown, c.warns ? links : 0) << c.config << r.out;
    EXPECT_EQ(logged, c.warns ? links : 0) << c.config;
  }
}

TEST_F(DriverTest, ExitCodeIsZeroWhenNothingCanBeDone) {
  // No log (its name is a directory), a configuration that is missing.
  ASSERT_TRUE(Env::host().makeDir(path("QUORVEL.LOG")));
  // The failure to open the log is told on the console before the first command, and the commands
  // still run: TOSS says "Unpacking" and the unknown word is reported.
  RunResult r = quorvel({"toss", "nonsense", "link"}, {"QUORVEL=" + path("missing.cfg")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            kLogfile + "Unable to open log file 'QUORVEL.LOG': Is a directory\n" + kUnpacking + unknown("nonsense"));
  r = quorvel({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kLogfile + "Unable to open log file 'QUORVEL.LOG': Is a directory\n" + kUsage);
}

TEST_F(DriverTest, ARunWithoutWordsTakesNoLockAndRewritesNoAreasFile) {
  put("QUORVEL.CFG", "Address 2:240/1\n");
  // The comment line and the mixed case of the keyword are there to be lost if the file were
  // written anew; the whole text is compared below.
  const std::string areas = "; as the sysop wrote it\nEchoArea FIDO.TEST msg/fido -$\n";
  put("areas.cfg", areas);
  RunResult r = quorvel({});
  EXPECT_EQ(r.out, kLogfile + kUsage);
  EXPECT_FALSE(exists("quorvel.lck"));
  EXPECT_EQ(get("areas.cfg"), areas);
  // Another run holding the lock is no matter to it.
  std::unique_ptr<File> held;
  // The handle stays in scope to the end of the test, so the lock is held during the next run.
  ASSERT_TRUE(Env::host().lockExclusive(path("quorvel.lck"), &held).isOk());
  r = quorvel({});
  EXPECT_EQ(r.out, kLogfile + kUsage);
  EXPECT_EQ(logLines(get("QUORVEL.LOG")), (std::vector<std::string>{"Quorvel started.", "Quorvel ended.",
                                                                     "Quorvel started.", "Quorvel ended."}));
}

TEST_F(DriverTest, WithoutAConfigurationFileTheLockLivesInTheCurrentDirectory) {
  // QUORVEL names a file that is not there, in a directory that is not
  // there or in one that is: the run goes on as without a configuration,
  // its lock in the directory it runs in.
  ASSERT_TRUE(Env::host().makeDir(path("etc")));
  for (const char* missing : {"nowhere/QUORVEL.CFG", "etc/QUORVEL.CFG"}) {
    SCOPED_TRACE(missing);
    // Log and lock file go before each pass, so what is found afterwards comes from this pass's
    // run.
    Env::host().remove(path("QUORVEL.LOG"));
    Env::host().remove(path("quorvel.lck"));
    const std::vector<std::string> env = {"QUORVEL=" + path(missing)};
    RunResult r = quorvel({"toss", "pack"}, env);
    EXPECT_EQ(r.out, kLogfile + kUnpacking);
    // The lock file stays behind when the run is over. Its presence alone does not mean a run is
    // active, as the lock taken below shows.
    EXPECT_TRUE(exists("quorvel.lck"));
    EXPECT_FALSE(exists("etc/quorvel.lck"));
    // PACK ran: it has no outbound to say.
    EXPECT_EQ(logLines(get("QUORVEL.LOG")),
              (std::vector<std::string>{"Quorvel started.", kNoToss, "No outbound configured",
                                        "Pack: bundles 0, bare packets 0", "Quorvel ended."}));
    // Declared inside the loop, so the handle is gone before the next pass removes the lock file.
    std::unique_ptr<File> held;
    ASSERT_TRUE(Env::host().lockExclusive(path("quorvel.lck"), &held).isOk());
    r = quorvel({"toss"}, env);
    // A refused TOSS stops before it says "Unpacking".
    EXPECT_EQ(r.out, kLogfile + "Another run is active\n");
  }
}

TEST_F(DriverTest, AConfiguredDirectoryThatIsNotThereIsNamedOncePerRun) {
  // A cron job started in the wrong directory: every directory is missing.
  put("QUORVEL.CFG", "Address 2:240/1\ninbound in\nsecinbound secin\noutbound out\n");
  const std::vector<std::string> env = {"QUORVEL=" + path("QUORVEL.CFG")};
  // The order matters, as missing[1] is picked out below. The first three names appear as
  // configured; the work directory is the outbound's name with ".sq" added, given with its full
  // path.
  const std::vector<std::string> missing = {
      "Inbound 'in' does not exist",
      "Secure inbound 'secin' does not exist",
      "Outbound 'out' does not exist",
      "Work directory '" + path("out.sq") + "' does not exist",
  };
  // TOSS and PACK come twice and other commands follow, so a directory reported per command
  // instead of per run would be counted more than once.
  quorvel({"toss", "pack", "toss", "pack", "scan", "route"}, env);
  std::vector<std::string> lines = logLines(get("QUORVEL.LOG"));
  for (const std::string& line : missing) EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  // Once they are there, only the one still missing is named.
  for (const char* d : {"in", "out", "out.sq"}) ASSERT_TRUE(Env::host().makeDir(path(d)));
  Env::host().remove(path("QUORVEL.LOG"));
  quorvel({"toss", "pack"}, env);
  lines = logLines(get("QUORVEL.LOG"));
  // Only 'secin' was not created, so its line is expected once and the other three not at all.
  for (const std::string& line : missing)
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), line == missing[1] ? 1 : 0) << line;
}

}  // namespace
}  // namespace qv::systest
