// ROUTE stopped at every file-changing call in turn: what the stopped run
// marked Sent or deleted has its copy in the work directory, and after one
// more ROUTE and PACK every netmail has reached its target at least once,
// the attached file is listed, and the base checks clean.
#include <sys/time.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/basereader.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"
#include "system/systest.h"

namespace qv::systest {
namespace {

constexpr char kSystem[] =
    "Address 2:240/1\n"
    "outbound out\n"
    "loglevel 2\n"
    "NETAREA NETMAIL msg/netmail -$\n"
    "Node 2:240/5\n"
    "Node 2:241/1\n"
    "Route F 2:241/1 2:241/*.*\n"
    "Defaultpacker ZIP\n";

struct Netmail {
  const char* attr;
  const char* dest;
  const char* subject;  // "FILE" stands for the attached file's path
  const char* target;
};

const Netmail kNetmail[] = {
    {"local", "2:241/10.4", "via the route", "2:241/1"},
    {"local,killsent", "2:250/3", "killed once sent", "2:250/3"},
    {"local,fileattach", "2:240/5", "FILE", "2:240/5"},
    {"local,crash", "2:241/10.4", "crash", "2:241/10"},
    {"local", "2:240/5", "plain", "2:240/5"},
};

std::string msgIdOf(const std::string& control) {
  std::string id;
  return getMsgId(control, &id) ? id : std::string();
}

class RouteCrashTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    put("QUORVEL.CFG", std::string(kSystem) + kZipArchiver);
    for (const char* d : {"out", "out.sq", "files"}) ASSERT_TRUE(Env::host().makeDirs(path(d)));
    put("files/a.zip", "attached");
    for (const Netmail& n : kNetmail) {
      std::string subject = std::string(n.subject) == "FILE" ? path("files/a.zip") : n.subject;
      RunResult r = runProgram(binary("qvbase"),
                               {"post", "msg/netmail", "--from", "Joe", "--to", "Sysop", "--subject", subject, "--orig",
                                "2:240/1", "--dest", n.dest, "--zone", "2", "--attr", n.attr, "--serial", "msgid"},
                               dir(), root());
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    for (const test::Stored& s : test::readBase(path("msg/netmail"))) {
      for (const Netmail& n : kNetmail)
        if (std::string(s.header.iSubject) == (std::string(n.subject) == "FILE" ? path("files/a.zip") : n.subject))
          iTarget[msgIdOf(s.control)] = n.target;
    }
    ASSERT_EQ(iTarget.size(), std::size(kNetmail));
    ASSERT_TRUE(readWholeFile(path("msg/netmail.sqd"), &iSqd));
    ASSERT_TRUE(readWholeFile(path("msg/netmail.sqi"), &iSqi));
  }

  void fresh() {
    for (const char* d : {"out", "out.sq"}) {
      Env::host().removeTree(path(d));
      ASSERT_TRUE(Env::host().makeDirs(path(d)));
    }
    Env::host().remove(path("msg/netmail.qvdel"));
    Env::host().remove(path("QUORVEL.LOG"));
    put("msg/netmail.sqd", iSqd);
    put("msg/netmail.sqi", iSqi);
  }

  // MSGID and packet destination of every whole copy in dir (and below).
  std::multiset<std::string> copiesIn(const std::string& dir) {
    std::multiset<std::string> out;
    for (const DirEntry& e : Env::host().listDir(dir)) {
      const std::string p = joinPath(dir, e.name);
      if (e.isDir) {
        for (const std::string& c : copiesIn(p)) out.insert(c);
        continue;
      }
      PacketFile pkt;
      if (!pkt.openForReading(p)) continue;
      PackedMessage m;
      while (readPackedMessage(pkt, m).iOutcome == ReadOutcome::kMessage)
        out.insert(msgIdOf(m.controlInfo()) + " " + pkt.destination().toString());
    }
    return out;
  }

  std::map<std::string, std::string> iTarget;  // MSGID -> the target of its copy
  std::string iSqd, iSqi;
};

TEST_F(RouteCrashTest, EveryStopLeavesNothingMarkedWithoutItsCopyAndTheNextRunSendsTheRest) {
  int at = 1;
  for (; at < 400; ++at) {
    SCOPED_TRACE(at);
    fresh();
    const bool stopped = stoppedRun(dir(), "route", at);
    // Marked Sent or deleted by the stopped run: its copy is out.
    std::multiset<std::string> copies = copiesIn(path("out.sq"));
    std::set<std::string> waiting;
    for (const test::Stored& s : test::readBase(path("msg/netmail")))
      if (!(s.header.iAttr & kAttrSent)) waiting.insert(msgIdOf(s.control));
    for (const auto& [id, target] : iTarget)
      if (!waiting.count(id)) {
        EXPECT_GE(copies.count(id + " " + target), 1u) << id << " marked without its copy";
      }
    // A killed run leaves its busy flag; once it is old enough the next run
    // finds it stale (its process no longer runs) and takes it itself.
    const struct timeval tenMinutesAgo[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    for (const std::string& flag : Env::host().findFiles(path("out"), "*.bsy"))
      ASSERT_EQ(utimes(path("out/" + flag).c_str(), tenMinutesAgo), 0);

    RunResult again = quorvel({"route", "pack"});
    ASSERT_EQ(again.exitCode, 0);
    copies = copiesIn(path("out"));
    for (const std::string& c : copiesIn(path("out.sq"))) copies.insert(c);
    for (const auto& [id, target] : iTarget) EXPECT_GE(copies.count(id + " " + target), 1u) << id << " to " << target;
    EXPECT_NE(get("out/00f00005.flo").find(path("files/a.zip") + "\n"), std::string::npos);
    std::vector<test::Stored> left = test::readBase(path("msg/netmail"));
    EXPECT_EQ(left.size(), std::size(kNetmail) - 1) << "the KillSent one is deleted";
    for (const test::Stored& s : left) EXPECT_TRUE(s.header.iAttr & kAttrSent);
    EXPECT_TRUE(Env::host().findFiles(path("out"), "*.bsy").empty()) << "no busy flag is left behind";
    BaseReport report;
    ASSERT_TRUE(checkSquishBase(path("msg/netmail"), &report).isOk());
    EXPECT_TRUE(report.problems.empty()) << report.problems[0];
    if (!stopped) break;
  }
  EXPECT_LT(at, 400) << "the run ends before its 400th change";
  EXPECT_GT(at, 10);
}

}  // namespace
}  // namespace qv::systest
