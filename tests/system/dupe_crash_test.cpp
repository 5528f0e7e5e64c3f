// TOSS with the duplicate check killed at every file-changing call, whole
// and in the middle of each write, or on a disk that fills up at each
// write in turn (what a flush point wrote out is taken back, keys and all),
// then tossed again: every message is in
// its area at least once, exactly once (and with each link once) where its
// key was written before the kill, never taken for a duplicate of itself;
// further copies are in the dupe area, and the history reads afterwards.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "area/dupehistory.h"
#include "common/basereader.h"
#include "common/faultenv.h"
#include "systest.h"

namespace qv::systest {
namespace {

const char kAreas[] =
    "ECHOAREA FIDO.TEST msg/fido -$ 2:240/5 7 9\n"
    "ECHOAREA LOCAL msg/local -$ 2:240/5 7\n";

const std::vector<std::string> kToss{"toss"};

// One echomail message of the inbound.
struct Expected {
  std::string base;
  uint64_t key = 0;
  std::vector<NetAddr> links;  // that get a copy
};

class DupeCrashTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    iTemplate = joinPath(root(), "inbound");
    for (const char* d : {"secin", "in"}) ASSERT_TRUE(Env::host().makeDirs(joinPath(iTemplate, d)));
    gen("secin", {"--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--messages", "6", "--areas",
                  "FIDO.TEST,LOCAL", "--replies", "--first", "a1"});
    gen("secin", {"--from", "2:240/7", "--to", "2:240/1", "--password", "OTHER", "--messages", "4", "--areas",
                  "FIDO.TEST", "--first", "b1", "--seed", "2"});
    // The first packet delivered again, in the other inbound.
    std::string again;
    ASSERT_TRUE(readWholeFile(joinPath(iTemplate, "secin/000000a1.pkt"), &again));
    ASSERT_TRUE(writeFileAtomically(joinPath(iTemplate, "in/000000c1.pkt"), again));
    learn();
    ASSERT_EQ(iExpected.size(), 10u);
  }

  void gen(const std::string& where, const std::vector<std::string>& args) {
    generateInto(joinPath(iTemplate, where), args);
  }

  void learn() {
    PacketFile pkt;
    for (const char* name : {"secin/000000a1.pkt", "secin/000000b1.pkt"}) {
      ASSERT_TRUE(pkt.openForReading(joinPath(iTemplate, name)));
      PackedMessage m;
      while (readPackedMessage(pkt, m).iOutcome == ReadOutcome::kMessage) {
        std::string id;
        ASSERT_TRUE(getMsgId(m.controlInfo(), &id));
        Expected e;
        const bool local = m.iAreaTag == "LOCAL";
        e.base = local ? "msg/local" : "msg/fido";
        e.key = dupeKey(m.iAreaTag, m);
        const NetAddr sender = pkt.origin();
        for (NetAddr l : {NetAddr(2, 240, 5, 0), NetAddr(2, 240, 7, 0), NetAddr(2, 240, 9, 0)})
          if (!(l == sender) && !(local && l.iNode == 9)) e.links.push_back(l);
        iExpected[id] = e;
      }
      pkt.close();
    }
  }

  // The system with the template inbound and a history that holds other
  // keys already, or none yet (the toss creates it).
  void fresh() {
    Env::host().removeTree(dir());
    ASSERT_TRUE(Env::host().makeDir(dir()));
    put("QUORVEL.CFG", std::string(kTossSystem) + "outboundcache\nDupeHistory 100\nDUPEAREA DUPES msg/dupes -$\n");
    put("areas.cfg", kAreas);
    for (const char* d : {"in", "secin", "out", "out.sq", "msg"}) ASSERT_TRUE(Env::host().makeDirs(path(d)));
    for (const char* name : {"secin/000000a1.pkt", "secin/000000b1.pkt", "in/000000c1.pkt"}) {
      std::string bytes;
      ASSERT_TRUE(readWholeFile(joinPath(iTemplate, name), &bytes));
      put(name, bytes);
    }
    if (!iWithHistory) return;
    DupeHistory other(path(kDupeHistoryName), 100);
    other.load();
    ASSERT_TRUE(other.write({1, 2, 3}));
  }

  // The keys the history holds; none when it cannot be read.
  std::set<uint64_t> keys() {
    std::set<uint64_t> out;
    uint32_t n = 0;
    Status st = readDupeFile(path(kDupeHistoryName), &n, [&](uint32_t, const DupeRecord& r) { out.insert(r.iKey); });
    if (!st) out.clear();
    return out;
  }

  // MSGID -> how often a base holds it.
  std::map<std::string, int> stored(const std::string& base) {
    std::map<std::string, int> out;
    for (const test::Stored& s : test::readBase(path(base))) {
      std::string id;
      EXPECT_TRUE(getMsgId(s.control, &id));
      ++out[id];
    }
    return out;
  }

  // allKeys: every key must be in the history now (a full disk may have
  // kept some out while their packets went, as without the check).
  void check(const std::set<uint64_t>& written, const std::string& where, bool allKeys = true) {
    SCOPED_TRACE(where);
    for (const char* d : {"secin", "in"}) EXPECT_TRUE(Env::host().listDir(path(d)).empty()) << d;
    std::map<std::string, std::map<std::string, int>> bases;
    for (const char* b : {"msg/fido", "msg/local", "msg/dupes"}) bases[b] = stored(b);
    const std::map<std::string, int> copies = copyCounts(path("out.sq"));
    for (const auto& [id, e] : iExpected) {
      const bool once = written.count(e.key) != 0;
      const int n = bases[e.base][id];
      EXPECT_GE(n, 1) << id << " is missing from " << e.base;
      if (once) {
        EXPECT_EQ(n, 1) << id << ": its key was written";
      }
      for (const NetAddr& l : e.links) {
        auto c = copies.find(id + " " + l.toString());
        const int count = c == copies.end() ? 0 : c->second;
        EXPECT_GE(count, 1) << id << " for " << l.toString();
        if (once) {
          EXPECT_EQ(count, 1) << id << " for " << l.toString();
        }
      }
    }
    // The delivery twice gave at least one copy in the dupe area, unless
    // the keys of the first were never written.
    for (const auto& [id, n] : bases["msg/dupes"]) EXPECT_EQ(iExpected.count(id), 1u) << id;
    if (allKeys) {
      EXPECT_FALSE(bases["msg/dupes"].empty());
    }
    uint32_t n = 0;
    Status st = readDupeFile(path(kDupeHistoryName), &n, [](uint32_t, const DupeRecord&) {});
    EXPECT_TRUE(st.isOk()) << st.message();
    const std::set<uint64_t> now = keys();
    for (const auto& [id, e] : iExpected) {
      if (allKeys) {
        EXPECT_EQ(now.count(e.key), 1u) << id << ": its key is written now";
      }
    }
  }

  void killedAtEveryCall(test::KillEnv::Write write) {
    for (bool with : {true, false}) {
      iWithHistory = with;
      SCOPED_TRACE(with ? "with a history" : "without a history yet");
      killedAtEveryCallOnce(write);
      if (HasFailure()) return;
    }
  }

  void killedAtEveryCallOnce(test::KillEnv::Write write) {
    fresh();
    const int calls = stoppedRun(dir(), kToss, 0).changes;
    EXPECT_GT(calls, 30) << "a toss of this inbound changes files more often than that";
    int harmed = 0;
    for (int at = 1; at <= calls; ++at) {
      const std::string where = "killed at call " + std::to_string(at);
      fresh();
      StoppedRun run = stoppedRun(dir(), kToss, at, write);
      ASSERT_TRUE(run.stopped) << where;
      // A torn run differs from a whole one only at a write.
      if (write == test::KillEnv::Write::kTorn && !run.atWrite) continue;
      ++harmed;
      const std::set<uint64_t> written = keys();
      RunResult r = quorvel({"toss"});
      ASSERT_EQ(r.exitCode, 0);
      check(written, where);
      if (HasFailure()) {
        ADD_FAILURE() << get("QUORVEL.LOG");
        return;
      }
    }
    EXPECT_GT(harmed, 10);
  }

  // TOSS in a child whose disk is full from the nth write (or creation)
  // on; false when it never got that far.
  bool fullDiskToss(int nth) {
    test::FailEnv env;
    env.add({.kinds = test::CallKind::kWrite | test::CallKind::kOpenWrite | test::CallKind::kExclusive,
             .nth = nth,
             .times = test::Fault::kOnward,
             .error = ENOSPC});
    return faultedRun(dir(), {"toss"}, env, [&] { return env.failed(); });
  }

  std::string iTemplate;
  std::map<std::string, Expected> iExpected;
  bool iWithHistory = true;
};

TEST_F(DupeCrashTest, KilledAtEveryFileChangingCall) { killedAtEveryCall(test::KillEnv::Write::kWhole); }

TEST_F(DupeCrashTest, KilledInTheMiddleOfEachWrite) { killedAtEveryCall(test::KillEnv::Write::kTorn); }

TEST_F(DupeCrashTest, ADiskThatFillsUpTakesBackWhatItCouldNotWrite) {
  int nth = 1;
  for (; nth < 2000; ++nth) {
    const std::string where = "disk full from write " + std::to_string(nth);
    fresh();
    if (!fullDiskToss(nth)) break;
    const std::set<uint64_t> written = keys();
    RunResult r = quorvel({"toss"});
    ASSERT_EQ(r.exitCode, 0);
    check(written, where, false);
    if (HasFailure()) {
      ADD_FAILURE() << get("QUORVEL.LOG");
      return;
    }
  }
  EXPECT_GT(nth, 30);
  EXPECT_LT(nth, 2000);
}

}  // namespace
}  // namespace qv::systest
