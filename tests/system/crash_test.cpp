// TOSS killed at every file-changing step, and at random moments, and TOSS
// on a disk that fills up: after one more TOSS every message of the inbound
// is in its area and with each of its links at least once, messages of the
// packets that were deleted exactly once, every base reads cleanly, and a
// PACK afterwards hands over packets that read to their end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"
#include "msgbase/squish.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"
#include "run/driver.h"
#include "common/basereader.h"
#include "common/faultenv.h"
#include "common/watchenv.h"
#include "systest.h"

namespace qv::systest {
namespace {

// The toss system of the system tests, with the caches (outboundcache
// added) or without them (squishcache taken out).
std::string config(bool caches) {
  std::string cfg = kTossSystem;
  if (caches) {
    cfg += "outboundcache\n";
  } else {
    const std::string word = "squishcache\n";
    cfg.erase(cfg.find(word), word.size());
  }
  return cfg + "Defaultpacker ZIP\n" + kZipArchiver;
}
const char kAreas[] =
    "ECHOAREA FIDO.TEST msg/fido -$ 2:240/5 7 9\n"
    "ECHOAREA LOCAL msg/local -$ 2:240/5 7\n";
// A third area, for a packet that goes round more bases than stay open.
const char kThirdArea[] = "ECHOAREA THIRD msg/third -$ 2:240/5 9\n";

// Where the harm is done: SIGKILL at the Nth file-changing call (before it,
// or, when it is a write, once half its bytes are in the file), or from it
// on every write fails as on a full disk.
enum class Harm { kKill, kTornKill, kFullDisk };

// The calls counted: those that change a file or a directory, and
// commands. Opening an existing file to change it is none of them.
constexpr test::CallKinds kCounted = test::CallKind::kOpenWrite | test::CallKind::kWrite | test::CallKind::kTruncate |
                                     test::CallKind::kRemove | test::CallKind::kRename | test::CallKind::kExclusive |
                                     test::CallKind::kMakeDir | test::CallKind::kRemoveDir | test::CallKind::kRun;
// Of them, those a full disk fails.
constexpr test::CallKinds kWrites =
    test::CallKind::kOpenWrite | test::CallKind::kWrite | test::CallKind::kExclusive | test::CallKind::kMakeDir;
bool counted(const test::Call& c) { return c.kind != test::CallKind::kOpenWrite || c.mode != OpenMode::kReadWrite; }

// One message of the inbound: where it must end up.
struct Expected {
  std::string packet;  // its file name
  std::string base;    // the base it goes into
  std::vector<NetAddr> links;  // the links that get a copy
};

class CrashTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    iTemplate = joinPath(root(), "inbound");
    for (const char* d : {"secin", "in"}) ASSERT_TRUE(Env::host().makeDirs(joinPath(iTemplate, d)));
  }

  // An inbound of three packets from two links (echomail for both areas,
  // netmail) with scale times the messages of the smallest one.
  void makeInbound(int scale) {
    auto n = [scale](int count) { return std::to_string(count * scale); };
    gen("secin", {"--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--messages", n(8), "--areas",
                  "FIDO.TEST,LOCAL", "--replies", "--first", "a1", "--body", "300", "--packets", n(1)});
    gen("secin", {"--from", "2:240/7", "--to", "2:240/1", "--password", "OTHER", "--messages", n(5), "--areas",
                  "FIDO.TEST", "--replies", "--first", "b1", "--seed", "2"});
    gen("in", {"--from", "2:240/7", "--to", "2:240/1", "--password", "OTHER", "--messages", n(3), "--first", "c1",
               "--seed", "3"});
    learn();
    ASSERT_EQ(iExpected.size(), size_t(8 * scale * scale + 8 * scale));
  }

  void gen(const std::string& where, const std::vector<std::string>& args) {
    generateInto(joinPath(iTemplate, where), args);
  }

  // What each message of the template must become.
  void learn() {
    for (const char* d : {"secin", "in"}) {
      for (const std::string& name : Env::host().findFiles(joinPath(iTemplate, d), "*.pkt")) {
        PacketFile pkt;
        ASSERT_TRUE(pkt.openForReading(joinPath(iTemplate, std::string(d) + "/" + name)));
        PackedMessage m;
        while (readPackedMessage(pkt, m).iOutcome == ReadOutcome::kMessage) {
          std::string id;
          ASSERT_TRUE(getMsgId(m.controlInfo(), &id));
          Expected e;
          e.packet = std::string(d) + "/" + name;
          NetAddr sender = pkt.origin();
          if (m.iAreaTag.empty()) {
            e.base = "msg/netmail";
          } else {
            const bool third = m.iAreaTag == "THIRD";  // kThirdArea, where a test adds it
            e.base = m.iAreaTag == "LOCAL" ? "msg/local" : third ? "msg/third" : "msg/fido";
            std::vector<NetAddr> links =
                m.iAreaTag == "LOCAL" ? std::vector<NetAddr>{NetAddr(2, 240, 5, 0), NetAddr(2, 240, 7, 0)}
                : third              ? std::vector<NetAddr>{NetAddr(2, 240, 5, 0), NetAddr(2, 240, 9, 0)}
                                     : std::vector<NetAddr>{NetAddr(2, 240, 5, 0), NetAddr(2, 240, 7, 0),
                                                            NetAddr(2, 240, 9, 0)};
            for (const NetAddr& l : links)
              if (!(l == sender)) e.links.push_back(l);
          }
          iExpected[id] = e;
        }
      }
    }
  }

  // A fresh system with the template inbound; without the caches every
  // message opens and closes its base and each copy its packet.
  void fresh(bool caches = true) {
    Env::host().removeTree(dir());
    ASSERT_TRUE(Env::host().makeDir(dir()));
    put("QUORVEL.CFG", config(caches));
    put("areas.cfg", kAreas);
    for (const char* d : {"in", "secin", "out", "out.sq", "msg"}) ASSERT_TRUE(Env::host().makeDirs(path(d)));
    for (const char* d : {"secin", "in"}) {
      for (const std::string& name : Env::host().findFiles(joinPath(iTemplate, d), "*")) {
        std::string bytes;
        ASSERT_TRUE(readWholeFile(joinPath(iTemplate, std::string(d) + "/" + name), &bytes));
        put(std::string(d) + "/" + name, bytes);
      }
    }
  }

  // TOSS in a child process with the harm at call number at; true when the
  // child was killed.
  bool harmedToss(long at, Harm harm) {
    pid_t pid = fork();
    if (pid == 0) {
      becomeQuietRun(dir());
      long calls = 0;
      test::FailEnv full;
      if (harm == Harm::kFullDisk) {
        full.add({.kinds = kWrites,
                  .where = [&](const test::Call& c) { return counted(c) && calls >= at; },
                  .times = test::Fault::kOnward,
                  .error = ENOSPC});
      }
      if (harm == Harm::kTornKill) {
        full.add({.kinds = test::CallKind::kWrite,
                  .where = [&](const test::Call& c) { return counted(c) && calls == at; },
                  .error = EIO,
                  .tear = test::halfWay()});
      }
      test::WatchEnv env(full, kCounted, counted);
      env.before([&](const test::Call& c) {
        if (++calls != at) return;
        if (harm == Harm::kKill || (harm == Harm::kTornKill && c.kind != test::CallKind::kWrite)) raise(SIGKILL);
      });
      env.after([&](const test::Call&) {
        if (calls == at && harm == Harm::kTornKill) raise(SIGKILL);
      });
      Env::set(&env);
      char name[] = "quorvel", word[] = "toss";
      char* argv[] = {name, word, nullptr};
      runQuorvel(2, argv);
      Env::set(nullptr);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return false;
  }

  // The packets of the inbound still there (their messages may be tossed again).
  std::set<std::string> leftPackets() {
    std::set<std::string> out;
    for (const char* d : {"secin", "in"})
      for (const DirEntry& e : Env::host().listDir(path(d))) out.insert(std::string(d) + "/" + e.name);
    return out;
  }

  // Looks at the system after the last TOSS; where says which run it was.
  void check(const std::set<std::string>& leftAfterHarm, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_TRUE(leftPackets().empty()) << "everything was tossed in the end";
    std::map<std::string, int> stored;  // MSGID in base -> count
    for (const char* b : {"msg/fido", "msg/local", "msg/netmail", "msg/bad"}) {
      if (!Env::host().exists(path(std::string(b) + ".sqd"))) continue;
      BaseReport report;
      Status st = checkSquishBase(path(b), &report);
      ASSERT_TRUE(st.isOk()) << b << ": " << st.message();
      EXPECT_TRUE(report.problems.empty()) << b << ": " << report.problems[0];
      std::unique_ptr<MsgArea> base;
      ASSERT_TRUE(openBase(path(b), BaseOpenMode::kExisting, BaseType::kSquish, 0, &base).isOk()) << b;
      for (uint32_t n = 1; n <= base->numMessages(); ++n) {
        std::unique_ptr<MsgHandle> h;
        ASSERT_TRUE(base->openMessage(MsgOpenMode::kRead, long(n), &h)) << b << " " << n;
        std::string control(h->controlLength() + 1, '\0');
        ASSERT_TRUE(h->read(nullptr, 0, 0, nullptr, uint32_t(control.size()), control.data(), nullptr));
        std::string id;
        ASSERT_TRUE(getMsgId(control.c_str(), &id)) << control;
        ++stored[std::string(b) + " " + id];
      }
    }
    std::map<std::string, int> copies = copyCounts(path("out.sq"));  // MSGID to link -> count
    for (const auto& [id, e] : iExpected) {
      const bool once = leftAfterHarm.count(e.packet) == 0;  // its packet was deleted by the harmed run
      int n = stored[e.base + " " + id];
      EXPECT_GE(n, 1) << id << " in " << e.base;
      if (once) {
        EXPECT_EQ(n, 1) << id << " in " << e.base;
      }
      for (const NetAddr& l : e.links) {
        int c = copies[id + " " + l.toString()];
        EXPECT_GE(c, 1) << id << " for " << l.toString();
        if (once) {
          EXPECT_EQ(c, 1) << id << " for " << l.toString();
        }
      }
    }
  }

  // PACK after the last TOSS: every packet it hands over, bare or in a
  // bundle, reads to its end, and the work directory is empty.
  void packAndRead(const std::string& where) {
    SCOPED_TRACE(where);
    if (Env::host().runCommand("command -v zip >/dev/null && command -v unzip >/dev/null") != 0) return;
    RunResult r = quorvel({"pack"});
    ASSERT_EQ(r.exitCode, 0);
    // A packet file the kill left with part of its header is set aside by
    // the outbound: no copy was in it. (One left empty is removed.)
    std::string leftover;
    for (const DirEntry& e : Env::host().listDir(path("out.sq"))) {
      const int64_t size = Env::host().fileSize(path("out.sq/" + e.name));
      if (!wildcardMatch("*.bad", e.name) || size >= int64_t(kPacketHeaderSize)) leftover += e.name + " ";
    }
    EXPECT_EQ(leftover, "") << "everything was handed over\n" << get("QUORVEL.LOG");
    const std::string unpacked = joinPath(root(), "unpacked");
    Env::host().removeTree(unpacked);
    ASSERT_TRUE(Env::host().makeDir(unpacked));
    std::vector<std::string> packets;
    std::vector<std::string> todo{path("out")};
    while (!todo.empty()) {
      std::string d = todo.back();
      todo.pop_back();
      for (const DirEntry& e : Env::host().listDir(d)) {
        std::string p = joinPath(d, e.name);
        if (e.isDir) {
          todo.push_back(p);
        } else if (wildcardMatch("*.pkt", e.name)) {
          packets.push_back(p);
        } else if (!wildcardMatch("*.?lo", e.name)) {
          ASSERT_EQ(Env::host().runCommand("unzip -o -j -qq " + shellQuote(p) + " -d " + shellQuote(unpacked)), 0) << p;
        }
      }
    }
    for (const std::string& name : Env::host().findFiles(unpacked, "*")) packets.push_back(joinPath(unpacked, name));
    EXPECT_FALSE(packets.empty());
    for (const std::string& p : packets) {
      PacketFile pkt;
      ASSERT_TRUE(pkt.openForReading(p)) << p;
      PackedMessage m;
      ReadResult r2;
      do {
        r2 = readPackedMessage(pkt, m);
      } while (r2.iOutcome == ReadOutcome::kMessage);
      EXPECT_EQ(r2.iOutcome, ReadOutcome::kEnd) << p;
    }
  }

  // Every packet of the work directory reads to its end.
  void workPacketsRead(const std::string& where) {
    SCOPED_TRACE(where);
    for (const DirEntry& e : Env::host().listDir(path("out.sq"))) {
      if (!wildcardMatch("*.?ut", e.name) && !wildcardMatch("*.?kt", e.name)) continue;
      PacketFile pkt;
      ASSERT_TRUE(pkt.openForReading(path("out.sq/" + e.name))) << e.name;
      PackedMessage m;
      ReadResult r;
      do {
        r = readPackedMessage(pkt, m);
      } while (r.iOutcome == ReadOutcome::kMessage);
      EXPECT_EQ(r.iOutcome, ReadOutcome::kEnd) << e.name;
      EXPECT_EQ(pkt.position(), uint64_t(Env::host().fileSize(path("out.sq/" + e.name)))) << e.name;
    }
  }

  // TOSS harmed at each file-changing call in turn, with and without the
  // caches, then tossed once more.
  void harmedAtEveryCall(Harm harm) {
    for (bool caches : {true, false}) {
      const std::string how = caches ? "with the caches, " : "without the caches, ";
      long at = 1;
      for (; at < 5000; ++at) {
        const std::string where = how + "killed at call " + std::to_string(at);
        fresh(caches);
        if (!harmedToss(at, harm)) break;
        std::set<std::string> left = leftPackets();
        retoss();
        check(left, where);
        workPacketsRead(where);
        if (at % 3 == 0) packAndRead(where);
        if (HasFailure()) return;
      }
      EXPECT_GT(at, caches ? 50 : 100) << how << "a toss of this inbound changes files more often than that";
      EXPECT_LT(at, 5000);
    }
  }

  void retoss() {
    RunResult r = quorvel({"toss"});
    ASSERT_EQ(r.exitCode, 0);
  }

  std::string iTemplate;
  std::map<std::string, Expected> iExpected;
};

TEST_F(CrashTest, KilledAtEveryFileChangingCall) {
  makeInbound(1);
  harmedAtEveryCall(Harm::kKill);
}

TEST_F(CrashTest, KilledInTheMiddleOfEachWrite) {
  makeInbound(1);
  harmedAtEveryCall(Harm::kTornKill);
}

TEST_F(CrashTest, ADiskThatFillsUpLosesNothing) {
  makeInbound(1);
  long at = 1;
  for (; at < 5000; at += 2) {
    fresh();
    harmedToss(at, Harm::kFullDisk);
    std::set<std::string> left = leftPackets();
    retoss();
    check(left, "disk full from call " + std::to_string(at));
    if (HasFailure()) {
      std::string l;
      for (const std::string& x : left) l += x + " ";
      ADD_FAILURE() << "left: " << l << "\nlog:\n" << get("QUORVEL.LOG");
    }
    if (HasFailure() || left.empty()) break;
  }
}

// A host on which the process may hold only a few bases open beside three
// outbound packets: the toss closes bases inside a packet.
class FewOpenFilesEnv : public EnvWrapper {
 public:
  explicit FewOpenFilesEnv(Env& target) : EnvWrapper(target) {}
  int openFileLimit() override { return 64 + 3 + 2 * 2; }
};

// Near the open-file limit the toss closes bases inside a packet, which
// writes out what that packet gave so far; then a write to the outbound
// fails (a disk that is full from then on, or only for a moment). The next
// run tosses what was kept: every message is in its base once and with
// each of its links once, whether its packet went or stayed.
TEST_F(CrashTest, BasesClosedInsideAPacketThenAFullOutboundRepeatNothing) {
  // Echomail for three areas in turn, each with its copies, and netmail.
  gen("secin", {"--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--messages", "12", "--areas",
                "FIDO.TEST,LOCAL,THIRD", "--first", "d1"});
  gen("in", {"--from", "2:240/7", "--to", "2:240/1", "--password", "OTHER", "--messages", "3", "--first", "e1",
             "--seed", "3"});
  learn();
  ASSERT_EQ(iExpected.size(), 15u);
  // TOSS in a child whose outbound writes fail from the at-th on, or only
  // that one; true when one failed.
  auto failingToss = [&](long at, bool onward) {
    long writes = 0;
    test::FailEnv full;
    full.add({.kinds = test::CallKind::kWrite,
              .where = [&](const test::Call& c) {
                return c.path.find("/out.sq/") != std::string::npos && ++writes >= at;
              },
              .times = onward ? test::Fault::kOnward : 1,
              .error = ENOSPC});
    FewOpenFilesEnv env(full);
    return faultedRun(dir(), {"toss"}, env, [&] { return full.failed(); });
  };
  for (bool onward : {true, false}) {
    int struck = 0;
    for (long at = 1; at < 2000; ++at) {
      const std::string where = (onward ? "outbound writes fail from write " : "only outbound write ") +
                                std::to_string(at) + (onward ? " on" : " fails");
      SCOPED_TRACE(where);
      fresh(true);
      put("areas.cfg", std::string(kAreas) + kThirdArea);
      if (!failingToss(at, onward)) break;  // no write failed: the whole toss went
      ++struck;
      retoss();
      EXPECT_TRUE(leftPackets().empty()) << "everything was tossed in the end";
      std::map<std::string, int> stored;
      for (const char* b : {"msg/fido", "msg/local", "msg/third", "msg/netmail", "msg/bad"}) {
        if (!Env::host().exists(path(std::string(b) + ".sqd"))) continue;
        for (const test::Stored& m : test::readBase(path(b))) {
          std::string id;
          ASSERT_TRUE(getMsgId(m.control, &id)) << m.control;
          ++stored[std::string(b) + " " + id];
        }
      }
      std::map<std::string, int> copies = copyCounts(path("out.sq"));
      for (const auto& [id, e] : iExpected) {
        EXPECT_EQ(stored[e.base + " " + id], 1) << id << " in " << e.base;
        for (const NetAddr& l : e.links)
          EXPECT_EQ(copies[id + " " + l.toString()], 1) << id << " for " << l.toString();
      }
      workPacketsRead(where);
      if (HasFailure()) {
        ADD_FAILURE() << "log:\n" << get("QUORVEL.LOG");
        return;
      }
    }
    EXPECT_GT(struck, 3) << "the toss writes to the outbound more often than that";
  }
}

TEST_F(CrashTest, KilledAtRandomMoments) {
  makeInbound(5);  // 250 messages in 7 packets
  const std::string bin = binary("quorvel");
  auto start = [&]() {
    pid_t pid = fork();
    if (pid == 0) {
      becomeQuietRun(dir());
      execl(bin.c_str(), "quorvel", "toss", static_cast<char*>(nullptr));
      _exit(4);
    }
    return pid;
  };
  // The kills fall inside a whole toss's time; a window that the toss
  // outlasts (a loaded machine) narrows.
  fresh();
  auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  waitpid(start(), &status, 0);
  long window = long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  std::mt19937 rng(12345);
  int killed = 0, round = 0;
  for (; killed < 200 && round < 600; ++round) {
    fresh();
    pid_t pid = start();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (window + 1)));
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
      ++killed;
    else
      window = window * 9 / 10;
    std::set<std::string> left = leftPackets();
    retoss();
    check(left, "random kill, round " + std::to_string(round));
    if (round % 10 == 0) packAndRead("random kill, round " + std::to_string(round));
    if (HasFailure()) break;
  }
  EXPECT_EQ(killed, 200) << "in " << round << " rounds";
}

}  // namespace
}  // namespace qv::systest
