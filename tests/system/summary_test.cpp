// The lines a sysop reads after a run of the quorvel executable: what each
// bundle or bare packet PACK listed was for, and one summary line for each
// of TOSS, SCAN, ROUTE and PACK.
#include <string>
#include <utility>
#include <vector>

#include "systest.h"

namespace qv::systest {
namespace {

class SummarySystemTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    putExampleSystem();
  }
  std::vector<std::string> env() const { return {"QUORVEL=" + path("QUORVEL.CFG")}; }
  void generate(const std::string& where, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--from", "2:240/5", "--to", "2:240/1"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(path(where));
    RunResult r = runProgram(binary("qvgen"), all, dir(), root());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  void run(const std::string& program, const std::string& line) {
    ASSERT_EQ(Env::host().runCommand(shellQuote(binary(program)) + " " + line + " >/dev/null", dir()), 0) << line;
  }
};

bool haveZip() { return Env::host().isFile("/usr/bin/zip") && Env::host().isFile("/usr/bin/unzip"); }

TEST_F(SummarySystemTest, EachCommandEndsWithOneSummaryLineAndPackNamesWhatItListed) {
  if (!haveZip()) GTEST_SKIP() << "zip and unzip are not installed (scripts/install-deps)";
  // Echomail that goes on to 2:240/7, netmail for us, a message for an
  // area 2:240/5 may not create, and a packet with a wrong password.
  generate("secin", {"--password", "NIGHTOWL", "--messages", "3", "--areas", "FIDO.TEST", "--first", "a1"});
  generate("in", {"--password", "NIGHTOWL", "--messages", "2", "--first", "b1"});
  generate("in", {"--password", "NIGHTOWL", "--areas", "UNKNOWN", "--first", "c1"});
  generate("in", {"--password", "GUESS", "--areas", "FIDO.TEST", "--first", "d1"});
  // A local echomail for both links, and a local netmail routed via
  // 2:240/5.
  put("post.txt", "Hello\n--- test\n * Origin: here (2:240/1)\n");
  ASSERT_EQ(Env::host().runCommand(postCommand(path("msgbase/fidotest"), "local echo", "post.txt"), dir()), 0);
  run("qvbase", "post msgbase/netmail --from 'Joe Local' --to Sysop --subject hello --orig 2:240/1 "
                "--dest 2:240/9 --zone 2 --attr local --serial msgid.state </dev/null");

  RunResult r = quorvel({"toss", "scan", "route", "pack"}, env());
  ASSERT_EQ(r.exitCode, 0);
  const std::string log = get("QUORVEL.LOG");

  // The summaries in the order of the commands.
  size_t from = 0;
  std::vector<size_t> at;
  for (const char* line : {
           "Toss: packets 3, echomail 3, netmail 2, dupes 0, bad 1, forwarded 3, set aside 1",
           "Scan: exported 1, copies 2, left 0, locked 0",
           "Route: routed 1, copies 1, files 0, left 0, locked 0",
           "Pack: bundles 2, bare packets 1",
       }) {
    const std::string whole = std::string("  ") + line + "\n";
    at.push_back(log.find(whole, from));
    ASSERT_NE(at.back(), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find(whole, at.back() + 1), std::string::npos) << line << "\n" << log;
    from = at.back();
  }
  // Each file PACK listed, named once within PACK: the echomail of both
  // links in bundles, the routed netmail bare.
  size_t listed = 0;
  for (const auto& [flow, link] : std::vector<std::pair<std::string, std::string>>{
           {"out/00f00005.flo", "2:240/5"}, {"out/00f00007.flo", "2:240/7"}}) {
    const std::string lines = get(flow);
    ASSERT_FALSE(lines.empty()) << flow << "\n" << log;
    for (size_t begin = 0; begin < lines.size();) {
      const size_t end = lines.find('\n', begin);
      ASSERT_NE(end, std::string::npos);
      // "^" and the full path.
      const std::string line = "  Listed '" + lines.substr(begin + 1, end - begin - 1) + "' for " + link + "\n";
      const size_t where = log.find(line);
      EXPECT_TRUE(where > at[2] && where < at[3]) << line << log;
      EXPECT_EQ(log.find(line, where + 1), std::string::npos) << line << log;
      ++listed;
      begin = end + 1;
    }
  }
  EXPECT_EQ(listed, 3u);
}

}  // namespace
}  // namespace qv::systest
