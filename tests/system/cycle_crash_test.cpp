// The whole cycle a sysop runs, `toss scan route pack`, on the example
// system, stopped at a file-changing call and then run again to the end:
// every inbound message is in its area, every local post, netmail and
// forwarded echomail is in a packet or bundle for its link at least once,
// the attached file is in a flow file, and every base checks clean. The
// small run is stopped at every call, whole and with the write there torn
// in half; a larger one at call numbers drawn from a fixed seed.
#include <sys/time.h>

#include <ctime>
#include <map>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "common/basereader.h"
#include "msgbase/msgdir.h"
#include "msgbase/squish.h"
#include "system/systest.h"

namespace qv::systest {
namespace {

using Write = test::KillEnv::Write;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}


// A copy of the tree at from as to, through the host.
void copyTree(const std::string& from, const std::string& to) {
  ASSERT_TRUE(Env::host().makeDirs(to)) << to;
  for (const DirEntry& e : Env::host().listDir(from)) {
    if (e.isDir) {
      copyTree(joinPath(from, e.name), joinPath(to, e.name));
    } else {
      test::writeBytes(joinPath(to, e.name), test::readBytes(joinPath(from, e.name)));
    }
  }
}

// Every busy flag under folder made ten minutes old.
void ageBusyFlags(const std::string& folder) {
  const struct timeval tenMinutesAgo[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
  for (const DirEntry& e : Env::host().listDir(folder)) {
    const std::string p = joinPath(folder, e.name);
    if (e.isDir) {
      ageBusyFlags(p);
    } else if (e.name.size() > 4 && e.name.compare(e.name.size() - 4, 4, ".bsy") == 0) {
      EXPECT_EQ(utimes(p.c_str(), tenMinutesAgo), 0) << p;
    }
  }
}

bool haveZip() { return Env::host().isFile("/usr/bin/zip") && Env::host().isFile("/usr/bin/unzip"); }

// What names a message across runs: its MSGID; the area manager's messages
// carry none, so their subject and addressee.
template <typename Message>
std::string keyOf(const Message& m) {
  std::string id;
  if (getMsgId(m.control, &id)) return id;
  return std::string(m.header.iSubject) + " | " + m.header.iTo;
}

// What a finished or stopped cycle left: per area tag the messages stored,
// and "key destination" of every whole copy waiting for a link.
struct Outcome {
  std::map<std::string, std::set<std::string>> stored;
  std::set<std::string> copies;
  std::set<std::string> flowLines;
};

class CycleCrashTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (!haveZip()) GTEST_SKIP() << "zip and unzip are not installed (scripts/install-deps)";
    putExampleSystem();
  }

  // The inbound of messagesPerPacket echomails from each link (a bare
  // packet from 2:240/5, a bundle from 2:240/7 with an area new here) and
  // a netmail; the sysop's posts: an echomail for the links, one for the
  // point's *.MSG area, a routed netmail, a crash netmail with a file, and
  // a request of 2:240/5 to the area manager. Then the whole directory is
  // kept, for each stopped run to start from.
  void makeSystem(int messagesPerPacket) {
    const std::string count = std::to_string(messagesPerPacket);
    generate({"--from", "2:240/5", "--password", "NIGHTOWL", "--messages", count, "--areas", "FIDO.TEST",
              "--replies", "--first", "5a000001", path("secin")});
    const std::string made = joinPath(root(), "made");
    ASSERT_TRUE(Env::host().makeDirs(made));
    generate({"--from", "2:240/7", "--password", "SUNRISE", "--messages", count, "--areas",
              "LOCAL.CHAT,FIDO.TEST,NEW.AREA", "--seed", "7", "--first", "7a000001", made});
    ASSERT_EQ(Env::host().runCommand("zip -j -q " + shellQuote(path("secin/00f00007.mo0")) + " " +
                                     shellQuote(joinPath(made, "7a000001.pkt"))),
              0);
    ASSERT_TRUE(Env::host().removeTree(made));
    generate({"--from", "2:240/7", "--password", "SUNRISE", "--seed", "8", "--first", "7a000002", path("in")});

    put("hello.txt", "A file for 2:240/5.\n");
    post({"msgbase/fidotest", "--echo", "--from", "Sysop", "--to", "All", "--subject", "local echo", "--orig",
          "2:240/1"});
    post({"msgbase/pointtalk", "--msg", "--echo", "--from", "Sysop", "--to", "All", "--subject", "for the point",
          "--orig", "2:240/1"});
    post({"msgbase/netmail", "--from", "Sysop", "--to", "Far", "--subject", "routed", "--orig", "2:240/1", "--dest",
          "1:234/5", "--attr", "local"});
    post({"msgbase/netmail", "--from", "Sysop", "--to", "Owl", "--subject", path("hello.txt"), "--orig", "2:240/1",
          "--dest", "2:240/5", "--attr", "local,crash,fileattach"});
    post({"msgbase/netmail", "--from", "Owl", "--to", "AreaFix", "--subject", "NIGHTOWL", "--orig", "2:240/5",
          "--dest", "2:240/1", "--attr", "private"},
         "+OTHER.NEWS\n");
    copyTree(dir(), pristine());
  }

  std::string pristine() const { return joinPath(root(), "pristine"); }

  void generate(std::vector<std::string> args) {
    args.insert(args.begin(), {"--to", "2:240/1", "--body", "60"});
    RunResult r = runProgram(binary("qvgen"), args, dir(), root());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  void post(const std::vector<std::string>& args, const std::string& text = "Hello.\n") {
    put("post.txt", text);
    std::string line = shellQuote(binary("qvbase")) + " post";
    for (const std::string& a : args) line += " '" + a + "'";
    line += " <post.txt >/dev/null";
    ASSERT_EQ(Env::host().runCommand(line, dir()), 0) << line;
    ASSERT_TRUE(Env::host().remove(path("post.txt")));
  }

  // The system as makeSystem left it.
  void fresh() {
    ASSERT_TRUE(Env::host().removeTree(dir()));
    copyTree(pristine(), dir());
  }

  // Run again to the end, as the next cron run does: the stopped run's busy
  // flags are old by then, and its process is gone.
  void runToTheEnd() {
    ageBusyFlags(path("out"));
    if (exists("out.015")) ageBusyFlags(path("out.015"));
    EXPECT_FALSE(stoppedRun(dir(), {"toss", "scan", "route", "pack"}, 0).stopped);
  }

  // The copies in one file of the outbound or the work directory: a zip
  // bundle is unpacked, anything else read as a packet.
  void copiesOf(const std::string& file, std::set<std::string>* copies) {
    std::string folder, name;
    splitPath(file, &folder, &name);
    std::vector<test::Copy> found;
    if (test::fileBytes(file).rfind("PK\x03\x04", 0) == 0) {
      const std::string unpacked = joinPath(root(), "unpacked");
      ASSERT_TRUE(Env::host().makeDirs(unpacked));
      // A bundle a stopped archiver left short gives what it holds whole.
      Env::host().runCommand("unzip -o -j -qq " + shellQuote(file) + " -d " + shellQuote(unpacked) +
                             " >/dev/null 2>&1");
      found = test::readPackets(unpacked, "*");
      ASSERT_TRUE(Env::host().removeTree(unpacked));
    } else {
      found = test::readPackets(folder, name);
    }
    for (const test::Copy& c : found) copies->insert(keyOf(c) + " " + c.dest.toString());
  }

  void walkOutbound(const std::string& folder, Outcome* out) {
    for (const DirEntry& e : Env::host().listDir(folder)) {
      const std::string p = joinPath(folder, e.name);
      if (e.isDir) {
        walkOutbound(p, out);
      } else if (e.name.size() > 4 && e.name.compare(e.name.size() - 2, 2, "lo") == 0 &&
                 e.name[e.name.size() - 4] == '.') {
        for (const std::string& line : linesOf(test::fileBytes(p))) out->flowLines.insert(line);
      } else if (e.name.size() < 4 || e.name.compare(e.name.size() - 4, 4, ".bsy") != 0) {
        copiesOf(p, &out->copies);
      }
    }
  }

  // The areas as the areas file now names them, and the net areas; every
  // base checks clean.
  Outcome outcome() {
    Outcome out;
    std::vector<std::pair<std::string, std::string>> squish = {{"NETMAIL", "msgbase/netmail"},
                                                               {"BAD", "msgbase/bad"}};
    std::vector<std::pair<std::string, std::string>> msg;
    for (const std::string& line : linesOf(get("areas.cfg"))) {
      std::vector<std::string> w = wordsOf(line);
      if (w.size() < 3 || w[0] != "ECHOAREA") continue;
      bool isSquish = false;
      for (const std::string& s : w) isSquish |= s == "-$";
      (isSquish ? squish : msg).push_back({w[1], w[2]});
    }
    for (const auto& [tag, base] : squish) {
      out.stored[tag];  // an area made by the area manager has no base until mail comes
      if (!exists(base + ".sqd")) continue;
      for (const test::Stored& s : test::readBase(path(base))) out.stored[tag].insert(keyOf(s));
      BaseReport report;
      EXPECT_TRUE(checkSquishBase(path(base), &report).isOk()) << base;
      EXPECT_TRUE(report.problems.empty()) << base << ": " << report.problems[0];
    }
    for (const auto& [tag, base] : msg) {
      out.stored[tag];
      for (const test::Stored& s : test::readBase(path(base), BaseType::kMsg)) out.stored[tag].insert(keyOf(s));
      BaseReport report;
      EXPECT_TRUE(checkMsgBase(path(base), true, &report).isOk()) << base;
      EXPECT_TRUE(report.problems.empty()) << base << ": " << report.problems[0];
    }
    for (const char* folder : {"out", "out.015", "out.sq"})
      if (Env::host().isDirectory(path(folder))) walkOutbound(path(folder), &out);
    return out;
  }

  // The cycle run once to its end from the kept system: what every stopped
  // run must reach at least.
  void takeReference() {
    fresh();
    runToTheEnd();
    iReference = outcome();
    ASSERT_GE(iReference.stored["FIDO.TEST"].size(), 3u);
    ASSERT_FALSE(iReference.stored["NEW.AREA"].empty());
    ASSERT_TRUE(iReference.stored.count("OTHER.NEWS")) << "the request made the area";
    ASSERT_GE(iReference.copies.size(), 10u);
    ASSERT_TRUE(iReference.flowLines.count(path("hello.txt")));
    StoppedRun counted;
    fresh();
    counted = stoppedRun(dir(), {"toss", "scan", "route", "pack"}, 0);
    iChanges = counted.changes;
    ASSERT_GT(iChanges, 20);
  }

  // Stopped at call at, then run to the end: nothing the reference has is
  // missing.
  StoppedRun stopAndFinish(int at, Write write) {
    fresh();
    const StoppedRun stopped = stoppedRun(dir(), {"toss", "scan", "route", "pack"}, at, write);
    runToTheEnd();
    const Outcome got = outcome();
    for (const auto& [tag, keys] : iReference.stored) {
      auto have = got.stored.find(tag);
      if (have == got.stored.end()) {
        ADD_FAILURE() << "no area " << tag;
        continue;
      }
      for (const std::string& k : keys) EXPECT_TRUE(have->second.count(k)) << k << " missing in " << tag;
    }
    for (const std::string& c : iReference.copies) {
      EXPECT_TRUE(got.copies.count(c)) << "no copy " << c;
    }
    // The area asked of the uplink is here, linked to the link that asked
    // (its base may be named aside from what a stopped run left).
    bool asked = false;
    for (const std::string& line : linesOf(get("areas.cfg"))) {
      asked |= line.rfind("ECHOAREA OTHER.NEWS msgbase/OTHER.NEWS", 0) == 0 &&
               line.find(" -d\"Auto create\" 5 21:1/1 ") != std::string::npos;
    }
    EXPECT_TRUE(asked) << get("areas.cfg");
    EXPECT_TRUE(got.flowLines.count(path("hello.txt"))) << "the attached file is in no flow file";
    return stopped;
  }

  Outcome iReference;
  int iChanges = 0;
};

// The small run's calls in three shares, which ctest runs side by side.
constexpr int kShares = 3;
class CycleCrashSweep : public CycleCrashTest, public ::testing::WithParamInterface<int> {};

TEST_P(CycleCrashSweep, EveryStopOfASmallRunThenTheNextRunLosesNothing) {
  makeSystem(3);
  takeReference();
  int torn = 0;
  for (int at = 1 + GetParam(); at <= iChanges; at += kShares) {
    SCOPED_TRACE("stopped at call " + std::to_string(at) + " of " + std::to_string(iChanges));
    const StoppedRun whole = stopAndFinish(at, Write::kWhole);
    EXPECT_TRUE(whole.stopped);
    // A write stopped halfway leaves more than one not begun.
    if (whole.atWrite) {
      SCOPED_TRACE("the write there torn in half");
      EXPECT_TRUE(stopAndFinish(at, Write::kTorn).stopped);
      ++torn;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(torn, 10);
}

INSTANTIATE_TEST_SUITE_P(Shares, CycleCrashSweep, ::testing::Range(0, kShares));

TEST_F(CycleCrashTest, SeededStopsOfALargerRunThenTheNextRunLosesNothing) {
  makeSystem(12);
  takeReference();
  const unsigned seed = 20261229;
  std::mt19937 draw(seed);
  std::uniform_int_distribution<int> call(1, iChanges);
  for (int i = 0; i < 200; ++i) {
    const int at = call(draw);
    const Write write = i % 2 ? Write::kTorn : Write::kWhole;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", draw " + std::to_string(i) + ": stopped at call " +
                 std::to_string(at) + " of " + std::to_string(iChanges) + (write == Write::kTorn ? ", torn" : ""));
    EXPECT_TRUE(stopAndFinish(at, write).stopped);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace qv::systest
