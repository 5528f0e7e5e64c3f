// LINK with LinkOnTheFly stopped at every file-changing call
// (tests/common/killpoints.h), the call itself left out or torn: the
// reply-index file is the old one or the new one, whole; after one more
// LINK every message has the links an undisturbed LINK gives, the index
// file is the new one, and every base checks clean.
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "msgbase/msgdir.h"
#include "msgbase/openbase.h"
#include "msgbase/squish.h"
#include "systest.h"

namespace qv::systest {
namespace {

const char kAreas[] =
    "ECHOAREA ALPHA msg/alpha -$ 2:240/6\n"
    "ECHOAREA GAMMA msg/gamma 2:240/6\n";

struct EchoBase {
  const char* path;
  BaseType type;
};
const EchoBase kBases[] = {{"msg/alpha", BaseType::kSquish}, {"msg/gamma", BaseType::kMsg}};

std::string msgid(const std::string& v) { return "\x01MSGID: " + v; }
std::string reply(const std::string& v) { return "\x01REPLY: " + v; }

// The links of every message of a base, in order: reply-to, then the nine
// reply slots.
using Links = std::vector<std::vector<uint32_t>>;

// quorvel link in a forked child whose host stops changing anything from
// call number at on, that call torn or not; true when the run got that far.
bool stoppedLink(const std::string& dir, int at, test::KillEnv::Write write) {
  pid_t pid = fork();
  if (pid == 0) {
    becomeQuietRun(dir);
    test::KillEnv env(at, test::KillEnv::Mode::Kill, write);
    Env::set(&env);
    std::string name = "quorvel", word = "link";
    char* argv[] = {name.data(), word.data(), nullptr};
    runQuorvel(2, argv);
    Env::set(nullptr);
    _exit(env.killed() ? 10 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "stopped at call " << at << ": child " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 10;
}

class LinkCrashTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    iTemplate = joinPath(root(), "template");
    ASSERT_TRUE(Env::host().makeDirs(joinPath(iTemplate, "msg/gamma")));
    // A parent with eleven replies, a chain, a message without MSGID, and a
    // stale reply-to that linking clears.
    std::vector<std::string> alpha = {msgid("p")};
    for (int i = 0; i < 11; ++i) alpha.push_back(msgid("r" + std::to_string(i)) + reply("p"));
    alpha.push_back(msgid("c") + reply("r3"));
    alpha.push_back(reply("c"));
    post(joinPath(iTemplate, "msg/alpha"), BaseType::kSquish, alpha, 5);
    post(joinPath(iTemplate, "msg/gamma"), BaseType::kMsg, {msgid("g"), reply("g"), reply("g"), msgid("h")}, 0);
    // What an earlier run left: replaced whole or not at all.
    test::writeBytes(joinPath(iTemplate, "msg/alpha.SQM"), std::string(24, '\x11'));

    // What an undisturbed LINK gives.
    fresh();
    RunResult r = quorvel({"link"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const EchoBase& b : kBases) {
      iWanted.push_back(links(b));
      iNewIndex.push_back(get(std::string(b.path) + ".SQM"));
    }
    ASSERT_EQ(iNewIndex[0].size(), 14u * 8);
    ASSERT_NE(iWanted[0][0], std::vector<uint32_t>(10, 0));
  }

  static void post(const std::string& path, BaseType type, const std::vector<std::string>& controls,
                   uint32_t replyTo) {
    std::unique_ptr<MsgArea> base;
    ASSERT_TRUE(openBase(path, BaseOpenMode::kCreateIfMissing, type, kEchoArea, &base).isOk());
    ASSERT_TRUE(base->lock());
    for (const std::string& control : controls) {
      MsgHeader h;
      h.setFrom("Sysop");
      h.setTo("All");
      h.setSubject("Linked");
      h.iReplyTo = replyTo;
      const std::string text = "A text of some length\r" + std::string(200, 'x') + "\r";
      std::unique_ptr<MsgHandle> m;
      ASSERT_TRUE(base->openMessage(MsgOpenMode::kCreate, 0, &m).isOk());
      ASSERT_TRUE(m->write(false, &h, text.data(), uint32_t(text.size()), uint32_t(text.size()),
                           uint32_t(control.size()), control.data()));
      ASSERT_TRUE(m->close());
    }
    base->unlock();
    base->close();
  }

  void fresh() {
    Env::host().removeTree(dir());
    ASSERT_EQ(Env::host().runCommand("cp -a " + shellQuote(iTemplate) + " " + shellQuote(dir())), 0);
    put("QUORVEL.CFG", std::string(kScanSystem) + "LinkOnTheFly\n");
    put("areas.cfg", kAreas);
    ASSERT_TRUE(Env::host().makeDirs(path("out")));
  }

  Links links(const EchoBase& b) {
    Links out;
    std::unique_ptr<MsgArea> base;
    EXPECT_TRUE(openBase(path(b.path), BaseOpenMode::kExisting, b.type, kEchoArea, &base).isOk()) << b.path;
    if (!base) return out;
    for (uint32_t n = 1; n <= base->numMessages(); ++n) {
      std::unique_ptr<MsgHandle> h;
      MsgHeader hd;
      EXPECT_TRUE(base->openMessage(MsgOpenMode::kRead, long(n), &h).isOk()) << b.path << " " << n;
      if (!h || !h->read(&hd, 0, 0, nullptr, 0, nullptr, nullptr)) continue;
      std::vector<uint32_t> l = {hd.iReplyTo};
      l.insert(l.end(), std::begin(hd.iReplies), std::end(hd.iReplies));
      out.push_back(l);
    }
    return out;
  }

  void check(bool finished, const std::string& where) {
    SCOPED_TRACE(where);
    for (size_t i = 0; i < std::size(kBases); ++i) {
      const EchoBase& b = kBases[i];
      const std::string index = get(std::string(b.path) + ".SQM");
      const std::string old = test::fileBytes(joinPath(iTemplate, std::string(b.path) + ".SQM"));
      if (finished) {
        EXPECT_EQ(index, iNewIndex[i]) << b.path;
        EXPECT_EQ(links(b), iWanted[i]) << b.path;
        BaseReport report;
        Status st = b.type == BaseType::kSquish ? checkSquishBase(path(b.path), &report)
                                                : checkMsgBase(path(b.path), true, &report);
        EXPECT_TRUE(st.isOk()) << b.path << ": " << st.message();
        EXPECT_TRUE(report.problems.empty()) << b.path << ": " << report.problems[0];
      } else {
        EXPECT_TRUE(index == old || index == iNewIndex[i]) << b.path << ": " << index.size() << " bytes";
        EXPECT_EQ(links(b).size(), iWanted[i].size()) << b.path;
      }
    }
  }

  std::string iTemplate;
  std::vector<Links> iWanted;
  std::vector<std::string> iNewIndex;
};

TEST_F(LinkCrashTest, StoppedAtEveryFileChangingCall) {
  for (test::KillEnv::Write write : {test::KillEnv::Write::kWhole, test::KillEnv::Write::kTorn}) {
    const std::string how = write == test::KillEnv::Write::kTorn ? "torn, " : "whole, ";
    int at = 1;
    for (; at < 500; ++at) {
      fresh();
      if (!stoppedLink(dir(), at, write)) break;
      const std::string where = how + "stopped at call " + std::to_string(at);
      check(false, where);
      RunResult r = quorvel({"link"});
      ASSERT_EQ(r.exitCode, 0);
      check(true, where);
      if (HasFailure()) return;
    }
    EXPECT_GT(at, 15) << how << "a LINK of these areas changes files more often than that";
    EXPECT_LT(at, 500);
  }
}

}  // namespace
}  // namespace qv::systest
