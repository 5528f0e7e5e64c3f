// SCAN stopped at every file-changing call (tests/common/killpoints.h): no
// message is marked exported without each of its copies whole in the work
// directory, and after one more SCAN every local message has reached each
// of its links at least once, every message is marked, and every base
// checks clean.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "msgbase/msgdir.h"
#include "msgbase/openbase.h"
#include "msgbase/squish.h"
#include "packet/pktmsg.h"
#include "systest.h"

namespace qv::systest {
namespace {

const char kAreas[] =
    "ECHOAREA ALPHA msg/alpha -$ 2:240/6 2:241/1.3\n"
    "ECHOAREA BETA msg/beta -$ 2:240/6\n"
    "ECHOAREA GAMMA msg/gamma 2:240/6 2:241/1.3\n";

struct EchoBase {
  const char* path;
  BaseType type;
  int messages;
  std::vector<std::string> links;
};
const EchoBase kBases[] = {
    {"msg/alpha", BaseType::kSquish, 5, {"2:240/6", "2:241/1.3"}},
    {"msg/beta", BaseType::kSquish, 4, {"2:240/6"}},
    {"msg/gamma", BaseType::kMsg, 3, {"2:240/6", "2:241/1.3"}},
};

// A stored message: its MSGID and whether it is marked exported.
struct Local {
  std::string id;
  bool marked = false;
};

class ScanCrashTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    iTemplate = joinPath(root(), "template");
    ASSERT_TRUE(Env::host().makeDirs(joinPath(iTemplate, "msg")));
    int serial = 0;
    for (const EchoBase& b : kBases) {
      for (int i = 0; i < b.messages; ++i) {
        std::string text = joinPath(root(), "post.txt");
        std::unique_ptr<File> f = Env::host().open(text, OpenMode::kTruncate);
        ASSERT_TRUE(f);
        std::string body = "Message " + std::to_string(++serial) + "\n" + std::string(300, 'x') +
                           "\n * Origin: here (2:240/1)\n";
        ASSERT_TRUE(f->write(body.data(), body.size()) && f->close());
        const std::string cmd = postCommand(joinPath(iTemplate, b.path), "S" + std::to_string(serial), text,
                                            b.type == BaseType::kMsg);
        ASSERT_EQ(Env::host().runCommand(cmd, iTemplate), 0);
      }
    }
  }

  void fresh(bool cache) {
    Env::host().removeTree(dir());
    ASSERT_EQ(Env::host().runCommand("cp -a " + shellQuote(iTemplate) + " " + shellQuote(dir())), 0);
    put("QUORVEL.CFG",
        std::string(kScanSystem) + "Defaultpacker ZIP\n" + (cache ? "outboundcache\n" : "") + kZipArchiver);
    put("areas.cfg", kAreas);
    for (const char* d : {"out", "out.sq"}) ASSERT_TRUE(Env::host().makeDirs(path(d)));
  }

  // Every stored message of the base, read through the host.
  std::vector<Local> stored(const EchoBase& b) {
    std::vector<Local> out;
    std::unique_ptr<MsgArea> base;
    EXPECT_TRUE(openBase(path(b.path), BaseOpenMode::kExisting, b.type, kEchoArea, &base).isOk()) << b.path;
    if (!base) return out;
    for (uint32_t n = 1; n <= base->numMessages(); ++n) {
      std::unique_ptr<MsgHandle> h;
      EXPECT_TRUE(base->openMessage(MsgOpenMode::kRead, long(n), &h).isOk()) << b.path << " " << n;
      if (!h) continue;
      MsgHeader hd;
      std::string control(h->controlLength() + 1, '\0');
      EXPECT_TRUE(h->read(&hd, 0, 0, nullptr, uint32_t(control.size()), control.data(), nullptr).isOk());
      Local l;
      EXPECT_TRUE(getMsgId(control.c_str(), &l.id)) << control;
      l.marked = (hd.iAttr & (b.type == BaseType::kMsg ? kAttrSent : kAttrScanned)) != 0;
      out.push_back(l);
    }
    return out;
  }

  // After the stopped run: nothing marked without its copies. After the
  // next: everything marked and sent, every base clean.
  // repeatsAllowed: how many messages may have gone twice (the batch of
  // one area whose copies were written and whose marks were not).
  void check(bool finished, const std::string& where, int repeatsAllowed = 0) {
    SCOPED_TRACE(where);
    std::map<std::string, int> sent = copyCounts(path("out.sq"));
    int repeated = 0;
    for (const EchoBase& b : kBases) {
      std::vector<Local> messages = stored(b);
      EXPECT_EQ(messages.size(), size_t(b.messages)) << b.path;
      for (const Local& l : messages) {
        if (finished) {
          EXPECT_TRUE(l.marked) << b.path << " " << l.id;
        }
        if (!l.marked && !finished) continue;
        bool twice = false;
        for (const std::string& link : b.links) {
          EXPECT_GE(sent[l.id + " " + link], 1) << l.id << " for " << link;
          EXPECT_LE(sent[l.id + " " + link], 2) << l.id << " for " << link;
          twice = twice || sent[l.id + " " + link] > 1;
        }
        repeated += twice;
      }
      if (!finished) continue;
      BaseReport report;
      Status st = b.type == BaseType::kSquish ? checkSquishBase(path(b.path), &report)
                                             : checkMsgBase(path(b.path), true, &report);
      EXPECT_TRUE(st.isOk()) << b.path << ": " << st.message();
      EXPECT_TRUE(report.problems.empty()) << b.path << ": " << report.problems[0];
    }
    if (finished) {
      EXPECT_LE(repeated, repeatsAllowed);
    }
  }

  std::string iTemplate;
};

TEST_F(ScanCrashTest, StoppedAtEveryFileChangingCall) {
  const bool zip = Env::host().runCommand("command -v zip >/dev/null && command -v unzip >/dev/null") == 0;
  for (bool cache : {true, false}) {
    const std::string how = cache ? "with outboundcache, " : "without it, ";
    int at = 1;
    for (; at < 2000; ++at) {
      fresh(cache);
      if (!stoppedRun(dir(), "scan", at)) break;
      const std::string where = how + "stopped at call " + std::to_string(at);
      check(false, where);
      RunResult r = quorvel({"scan"});
      ASSERT_EQ(r.exitCode, 0);
      // Written through, only the message being marked may go twice; with
      // the cache, an area's batch (each area here fits in one).
      check(true, where, cache ? 5 : 1);
      if (zip && at % 5 == 0) {
        // What the two runs left is handed over whole.
        quorvel({"pack"});
        EXPECT_TRUE(Env::host().findFiles(path("out.sq"), "*.?UT").empty()) << where << "\n" << get("QUORVEL.LOG");
      }
      if (HasFailure()) return;
    }
    EXPECT_GT(at, 20) << how << "a SCAN of these areas changes files more often than that";
    EXPECT_LT(at, 2000);
  }
}

// A SCAN stopped at every file-changing call, its write there torn in half,
// goes on writing packets that an earlier SCAN closed whole and named in
// the record of whole packets. The next SCAN finds the record as the
// stopped one left it, the earlier one's record put back (outdated), or
// that record cut in half: each way every work packet reads cleanly after
// it, and every message has reached its links.
TEST_F(ScanCrashTest, AnOutdatedOrDamagedRecordSparesNoRepair) {
  const char* ways[] = {"the record as left", "the earlier record put back", "the earlier record cut in half"};
  int at = 1;
  for (; at < 2000; ++at) {
    fresh(true);
    // ALPHA's copies first: BETA's and GAMMA's go into the same packets.
    put("areas.cfg", std::string(kAreas).substr(0, std::string(kAreas).find('\n') + 1));
    ASSERT_EQ(quorvel({"scan"}).exitCode, 0);
    const std::string earlier = get("quorvel.whole");
    ASSERT_NE(earlier.find(".OUT\n"), std::string::npos) << earlier;
    put("areas.cfg", kAreas);
    if (!stoppedRun(dir(), {"scan"}, at, test::KillEnv::Write::kTorn).stopped) break;
    const int way = at % 3;
    const std::string where = std::string(ways[way]) + ", stopped at call " + std::to_string(at);
    if (way == 1) put("quorvel.whole", earlier);
    if (way == 2) put("quorvel.whole", earlier.substr(0, earlier.size() / 2));
    check(false, where);
    ASSERT_EQ(quorvel({"scan"}).exitCode, 0);
    check(true, where, 5);
    for (const DirEntry& e : Env::host().listDir(path("out.sq"))) {
      PacketFile pkt;
      ASSERT_TRUE(pkt.openForReading(path("out.sq/" + e.name))) << where << ": " << e.name;
      PackedMessage m;
      ReadResult r;
      do {
        r = readPackedMessage(pkt, m);
      } while (r.iOutcome == ReadOutcome::kMessage);
      EXPECT_EQ(r.iOutcome, ReadOutcome::kEnd) << where << ": " << e.name;
      EXPECT_EQ(pkt.position(), uint64_t(Env::host().fileSize(path("out.sq/" + e.name)))) << where << ": " << e.name;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(at, 20) << "a SCAN of these areas changes files more often than that";
  EXPECT_LT(at, 2000);
}

}  // namespace
}  // namespace qv::systest
