// AFIX and a toss that creates an area, stopped at every file-changing call
// (tests/common/killpoints.h), each write there kept out whole or torn in
// half: no request is deleted before its reply and list are in NETMAIL and
// its links in the areas file; after one more run every request is
// answered and gone; a created area's messages all lie in the base that its
// areas-file line names; the areas file and every reply index are always
// one of their versions, whole; every base checks clean.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "area/replyindex.h"
#include "common/basereader.h"
#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"
#include "msgbase/squish.h"
#include "packet/pktmsg.h"
#include "systest.h"

namespace qv::systest {
namespace {

using test::Stored;

const char kAfixSystem[] =
    "Address 2:240/1\n"
    "loglevel 2\n"
    "NETAREA NETMAIL msg/netmail -$\n"
    "Node 2:240/5 -pwd:SECRET -kq\n";
const char kAfixAreas[] =
    "ECHOAREA A msg/a -$\n"
    "ECHOAREA B msg/b -$ 2:240/5\n";
const char kAfixAreasAfter[] =
    "ECHOAREA A msg/a -$ -p2:240/1 5 \n"
    "ECHOAREA B msg/b -$ -p2:240/1 \n";

// quorvel with one word in a forked child in dir, its host stopping every
// change from call at on, the write there torn in half or kept out whole;
// true when the run got that far.
bool stoppedAt(const std::string& dir, const std::string& word, int at, test::KillEnv::Write write) {
  pid_t pid = fork();
  if (pid == 0) {
    becomeQuietRun(dir);
    test::KillEnv env(at, test::KillEnv::Mode::Kill, write);
    Env::set(&env);
    std::string name = "quorvel", w = word;
    char* argv[] = {name.data(), w.data(), nullptr};
    runQuorvel(2, argv);
    Env::set(nullptr);
    _exit(env.killed() ? 10 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << word << " stopped at call " << at << ": child " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 10;
}

class AfixCrashTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    iTemplate = joinPath(root(), "template");
    ASSERT_TRUE(Env::host().makeDirs(joinPath(iTemplate, "msg")));
  }

  void fresh() {
    Env::host().removeTree(dir());
    ASSERT_EQ(Env::host().runCommand("cp -a " + shellQuote(iTemplate) + " " + shellQuote(dir())), 0);
  }
  void checkClean(const std::string& base) {
    BaseReport report;
    Status st = checkSquishBase(path(base), &report);
    EXPECT_TRUE(st.isOk()) << base << ": " << st.message();
    EXPECT_TRUE(report.problems.empty()) << base << ": " << report.problems[0];
  }
  std::vector<Stored> base(const std::string& name) { return test::readBase(path(name)); }

  std::string iTemplate;
};

TEST_F(AfixCrashTest, ARequestIsAnsweredBeforeItGoesWhereverAfixStops) {
  {
    const std::string text = joinPath(root(), "req.txt");
    test::writeBytes(text, "+A\n-B\n%LIST\n");
    const std::string cmd = shellQuote(binary("qvbase")) + " post " + shellQuote(joinPath(iTemplate, "msg/netmail")) +
                            " --from Joe --to AreaFix --subject SECRET --orig 2:240/5 --dest 2:240/1 <" +
                            shellQuote(text) + " >/dev/null";
    ASSERT_EQ(Env::host().runCommand(cmd, iTemplate), 0);
    test::writeBytes(joinPath(iTemplate, "QUORVEL.CFG"), kAfixSystem);
    test::writeBytes(joinPath(iTemplate, "areas.cfg"), kAfixAreas);
  }
  // The request's state: there (unmarked) or gone; the answers: how many
  // complete lists and replies NETMAIL holds.
  auto look = [&](bool* requestThere, int* lists, int* replies) {
    *requestThere = false;
    *lists = *replies = 0;
    for (const Stored& s : base("msg/netmail")) {
      const std::string subject = s.header.iSubject;
      if (subject == "SECRET") {
        *requestThere = true;
        EXPECT_EQ(s.header.iAttr & kAttrScanned, 0u) << "a -kq request is deleted, never only marked";
      }
      if (subject == "Quorbot List request") {
        EXPECT_EQ(s.text, "List of Areas:\r\rA                              [ ] \rB                              [ ] \r"
                          "\r--- Quorbot v0.02 (i386)\r");
        ++*lists;
      }
      if (subject == "Quorbot response") ++*replies;
    }
  };
  for (test::KillEnv::Write write : {test::KillEnv::Write::kWhole, test::KillEnv::Write::kTorn}) {
    const std::string how = write == test::KillEnv::Write::kTorn ? "torn, " : "whole, ";
    int at = 1;
    for (; at < 500; ++at) {
      fresh();
      if (!stoppedAt(dir(), "afix", at, write)) break;
      SCOPED_TRACE(how + "stopped at call " + std::to_string(at));
      const std::string areas = get("areas.cfg");
      EXPECT_TRUE(areas == kAfixAreas || areas == kAfixAreasAfter) << areas;
      bool there = false;
      int lists = 0, replies = 0;
      look(&there, &lists, &replies);
      if (!there) {
        EXPECT_GE(lists, 1);
        EXPECT_GE(replies, 1);
        EXPECT_EQ(areas, kAfixAreasAfter);
      }

      ASSERT_EQ(quorvel({"afix"}).exitCode, 0);
      look(&there, &lists, &replies);
      EXPECT_FALSE(there);
      EXPECT_GE(lists, 1);
      EXPECT_GE(replies, 1);
      EXPECT_LE(replies, 2);
      EXPECT_EQ(get("areas.cfg"), kAfixAreasAfter);
      checkClean("msg/netmail");
      if (HasFailure()) return;
    }
    EXPECT_GT(at, 10) << how << "an AFIX changes files more often than that";
    EXPECT_LT(at, 500);
  }
}

TEST_F(AfixCrashTest, ACreatedAreasMailIsInTheBaseItsLineNamesWhereverTheTossStops) {
  {
    test::writeBytes(joinPath(iTemplate, "QUORVEL.CFG"),
                     std::string(kTossSystem) + "NewAreaPath ./db\nNode 2:240/5 -create\n");
    test::writeBytes(joinPath(iTemplate, "areas.cfg"), "ECHOAREA FIDO msg/fido -$ 2:240/5\n");
    for (const char* d : {"in", "secin", "out", "out.sq"}) ASSERT_TRUE(Env::host().makeDirs(joinPath(iTemplate, d)));
    RunResult r = runProgram(binary("qvgen"),
                             {"--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--messages", "4",
                              "--areas", "NEW.ECHO,FIDO", "--first", "a1", joinPath(iTemplate, "secin")},
                             iTemplate, root());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // The MSGIDs of the base, and the path of NEW.ECHO's line ("" without one).
  auto ids = [&](const std::string& name) {
    std::set<std::string> out;
    for (const Stored& s : base(name)) {
      std::string id;
      EXPECT_TRUE(getMsgId(s.control, &id));
      out.insert(id);
    }
    return out;
  };
  auto linePath = [&]() {
    const std::string areas = get("areas.cfg");
    size_t at = areas.find("ECHOAREA NEW.ECHO ");
    if (at == std::string::npos) return std::string();
    at += std::strlen("ECHOAREA NEW.ECHO ");
    return areas.substr(at, areas.find(' ', at) - at);
  };
  for (test::KillEnv::Write write : {test::KillEnv::Write::kWhole, test::KillEnv::Write::kTorn}) {
    const std::string how = write == test::KillEnv::Write::kTorn ? "torn, " : "whole, ";
    int at = 1;
    for (; at < 1000; ++at) {
      fresh();
      if (!stoppedAt(dir(), "toss", at, write)) break;
      SCOPED_TRACE(how + "stopped at call " + std::to_string(at));
      // Each reply index is one version, whole: records only of messages
      // its base holds.
      for (const char* d : {"db", "msg"}) {
        for (const std::string& f : Env::host().findFiles(path(d), "*.SQM")) {
          const std::string index = test::fileBytes(path(std::string(d) + "/" + f));
          EXPECT_EQ(index.size() % kReplyRecordSize, 0u) << f;
          std::unique_ptr<MsgArea> b;
          const std::string of = path(std::string(d) + "/" + f.substr(0, f.size() - 4));
          ASSERT_TRUE(openBase(of, BaseOpenMode::kExisting, BaseType::kSquish, kEchoArea, &b).isOk()) << of;
          for (size_t at = 0; at + kReplyRecordSize <= index.size(); at += kReplyRecordSize) {
            const auto* p = reinterpret_cast<const unsigned char*>(index.data() + at);
            const uint32_t uid = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            EXPECT_NE(b->uidToMsgn(uid), 0u) << f << " names message " << uid;
          }
        }
      }
      // No message of the new area lies in a base that no line names.
      const std::string named = linePath();
      for (const std::string& f : Env::host().findFiles(path("db"), "*.sqd")) {
        const std::string b = "db/" + baseName(f).substr(0, baseName(f).size() - 4);
        if ("./" + b != named) {
          EXPECT_TRUE(base(b).empty()) << b << " is named by no line";
        }
      }

      ASSERT_EQ(quorvel({"toss"}).exitCode, 0);
      const std::string after = linePath();
      ASSERT_FALSE(after.empty()) << get("areas.cfg");
      const std::string b = after.substr(2);
      EXPECT_EQ(ids(b).size(), 2u) << b;
      EXPECT_EQ(ids("msg/fido").size(), 2u);
      for (const std::string& f : Env::host().findFiles(path("db"), "*.sqd")) {
        const std::string other = "db/" + baseName(f).substr(0, baseName(f).size() - 4);
        if (other != b) {
          EXPECT_TRUE(base(other).empty()) << other;
        }
        checkClean(other);
      }
      checkClean("msg/fido");
      EXPECT_TRUE(Env::host().findFiles(path("secin"), "*.pkt").empty());
      if (HasFailure()) return;
    }
    EXPECT_GT(at, 10) << how << "a toss changes files more often than that";
    EXPECT_LT(at, 1000);
  }
}

}  // namespace
}  // namespace qv::systest
