// The duplicate check with the quorvel executable: a packet tossed twice,
// twice in one inbound, with and without a dupe area and a bad area, a
// local message that SCAN exported coming back from a link, the keyword
// unset; and a history that is damaged or cannot be written.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "area/dupehistory.h"
#include "common/basereader.h"
#include "common/faultenv.h"
#include "common/packetreader.h"
#include "systest.h"

namespace qv::systest {
namespace {

using test::Copy;
using test::Stored;

const char kAreas[] = "ECHOAREA FIDO.TEST msg/fido -$ 2:240/5 7 9\n";
const char kDupeArea[] = "DUPEAREA DUPES msg/dupes -$\n";
const char kBadArea[] = "BADAREA BAD msg/bad -$\n";

// What a system has beside the toss system: the check, a dupe area, a bad
// area.
struct Areas {
  bool check = true, dupeArea = true, badArea = true;
};

class DupeSystemTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    configure(Areas());
    put("areas.cfg", kAreas);
    for (const char* d : {"in", "secin", "out", "out.sq", "msg"}) ASSERT_TRUE(Env::host().makeDirs(path(d)));
  }

  void configure(const Areas& s) {
    std::string cfg = std::string(kTossSystem) + "Node 2:240/9 -pwd:THIRD\n";
    if (!s.badArea) cfg.erase(cfg.find(kBadArea), std::string(kBadArea).size());
    if (s.dupeArea) cfg += kDupeArea;
    if (s.check) cfg += "DupeHistory 1000\n";
    put("QUORVEL.CFG", cfg);
  }

  // Four messages for FIDO.TEST from 2:240/5 in secin/000000a1.pkt, kept
  // to be delivered again.
  void generate() {
    RunResult r = runProgram(binary("qvgen"),
                             {"--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--messages", "4",
                              "--areas", "FIDO.TEST", "--first", "a1", path("secin")},
                             dir(), root());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    iPacket = get("secin/000000a1.pkt");
    ASSERT_FALSE(iPacket.empty());
  }
  void deliverAgain(const std::string& name = "secin/000000a1.pkt") { put(name, iPacket); }

  void toss() {
    RunResult r = quorvel({"toss"});
    ASSERT_EQ(r.exitCode, 0);
  }

  std::vector<Stored> base(const std::string& name) { return test::readBase(path(name)); }
  // MSGID to link -> copies in the work directory.
  std::map<std::string, int> copies() { return copyCounts(path("out.sq")); }
  // How often the log has the line.
  int logged(const std::string& line) {
    const std::string log = get("QUORVEL.LOG");
    int n = 0;
    for (size_t at = 0; (at = log.find("  " + line + "\n", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // The toss's summary line names this many dupes, the last one logged.
  std::string summaryDupes() {
    const std::string log = get("QUORVEL.LOG");
    size_t at = log.rfind("Toss: packets ");
    if (at == std::string::npos) return "";
    size_t from = log.find("dupes ", at), end = log.find(',', from);
    return log.substr(from + 6, end - from - 6);
  }

  // Every message of FIDO.TEST once per link 2:240/7 and 2:240/9.
  void expectForwardedOnce() {
    std::map<std::string, int> c = copies();
    EXPECT_EQ(c.size(), 8u);
    for (const auto& [id, n] : c) EXPECT_EQ(n, 1) << id;
  }

  std::string iPacket;
};

TEST_F(DupeSystemTest, APacketTossedTwiceIsStoredAndForwardedOnceAndItsCopiesGoToTheDupeArea) {
  generate();
  toss();
  EXPECT_EQ(summaryDupes(), "0");
  deliverAgain();
  toss();
  EXPECT_EQ(base("msg/fido").size(), 4u);
  expectForwardedOnce();
  std::vector<Stored> dupes = base("msg/dupes");
  ASSERT_EQ(dupes.size(), 4u);
  for (const Stored& s : dupes) EXPECT_EQ(s.control.rfind("\x01" "AREA:FIDO.TEST", 0), 0u) << "its AREA line kept";
  EXPECT_EQ(logged("Duplicate in area FIDO.TEST from 2:240/5"), 4);
  EXPECT_EQ(summaryDupes(), "4");
  EXPECT_FALSE(exists("secin/000000a1.pkt")) << "a packet of duplicates is done with";
  EXPECT_TRUE(base("msg/bad").empty());

  // The sysop's view of the history: four records with their time.
  RunResult r = runProgram(binary("qvbase"), {"dupes", path(kDupeHistoryName)}, dir(), root());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind(path(kDupeHistoryName) + ": DupeHistory 1000, 4 records\n", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);
  put("notahistory", "hello, this is no history of duplicates");
  r = runProgram(binary("qvbase"), {"dupes", path("notahistory")}, dir(), root());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("not a duplicate history"), std::string::npos) << r.err;
}

TEST_F(DupeSystemTest, ThePacketTwiceInOneInboundIsStoredOnce) {
  generate();
  deliverAgain("in/000000a2.pkt");
  toss();
  EXPECT_EQ(base("msg/fido").size(), 4u);
  expectForwardedOnce();
  EXPECT_EQ(base("msg/dupes").size(), 4u);
  EXPECT_EQ(summaryDupes(), "4");
  EXPECT_TRUE(Env::host().listDir(path("in")).empty());
  EXPECT_TRUE(Env::host().listDir(path("secin")).empty());
}

// Where a duplicate goes with fewer areas, and what the keyword unset does.
TEST_F(DupeSystemTest, WithoutADupeAreaTheBadAreaWithoutEitherNowhereWithoutTheKeywordTwice) {
  const struct {
    const char* what;
    Areas setup;
    size_t inArea, inBad, copiesEach;
    const char* dupes;
  } cases[] = {
      {"no dupe area", {.check = true, .dupeArea = false, .badArea = true}, 4, 4, 1, "4"},
      {"neither", {.check = true, .dupeArea = false, .badArea = false}, 4, 0, 1, "4"},
      {"the keyword unset", {.check = false, .dupeArea = true, .badArea = true}, 8, 0, 2, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* d : {"msg", "out.sq"}) {
      ASSERT_TRUE(Env::host().removeTree(path(d)));
      ASSERT_TRUE(Env::host().makeDirs(path(d)));
    }
    Env::host().remove(path(kDupeHistoryName));
    configure(c.setup);
    generate();
    toss();
    deliverAgain();
    toss();
    EXPECT_EQ(base("msg/fido").size(), c.inArea);
    std::vector<Stored> bad = base("msg/bad");
    EXPECT_EQ(bad.size(), c.inBad);
    for (const Stored& s : bad) EXPECT_EQ(s.control.rfind("\x01" "AREA:FIDO.TEST", 0), 0u);
    EXPECT_TRUE(base("msg/dupes").empty());
    std::map<std::string, int> n = copies();
    EXPECT_EQ(n.size(), 8u);
    for (const auto& [id, count] : n) EXPECT_EQ(size_t(count), c.copiesEach) << id;
    EXPECT_EQ(summaryDupes(), c.dupes);
    EXPECT_EQ(exists(kDupeHistoryName), c.setup.check);
    EXPECT_TRUE(Env::host().listDir(path("secin")).empty()) << "tossed and deleted";
  }
}

// A dupe area whose base can never be made (its directory is a file) sends
// its duplicates to the bad area, as refused mail: nothing waits for it.
TEST_F(DupeSystemTest, ADupeAreaThatCannotBeMadeSendsDuplicatesToTheBadArea) {
  std::string cfg = get("QUORVEL.CFG");
  cfg.replace(cfg.find(kDupeArea), std::string(kDupeArea).size(), "DUPEAREA DUPES areas.cfg/dupes -$\n");
  put("QUORVEL.CFG", cfg);
  generate();
  toss();
  deliverAgain();
  toss();
  EXPECT_EQ(base("msg/fido").size(), 4u);
  std::vector<Stored> bad = base("msg/bad");
  ASSERT_EQ(bad.size(), 4u);
  for (const Stored& s : bad) EXPECT_EQ(s.control.rfind("\x01" "AREA:FIDO.TEST", 0), 0u);
  EXPECT_EQ(summaryDupes(), "4");
  EXPECT_TRUE(Env::host().listDir(path("secin")).empty());
  expectForwardedOnce();
}

// Messages without a MSGID are keyed on their names, subject, date and
// text: the same twice is a duplicate, one that differs in its text is not.
TEST_F(DupeSystemTest, MessagesWithoutMsgidAreKeyedOnTheirText) {
  auto packet = [&](const std::string& name, const std::vector<std::string>& bodies) {
    PacketFile pkt;
    pkt.newHeader();
    pkt.setOrigin(NetAddr(2, 240, 5, 0));
    pkt.setDestination(NetAddr(2, 240, 1, 0));
    pkt.setPassword("SECRET");
    ASSERT_TRUE(pkt.openForWriting(path(name)));
    for (const std::string& body : bodies) {
      PackedMessage m(1767225600);  // one date for all
      m.iHeader.setFrom("Joe");
      m.iHeader.setTo("All");
      m.iHeader.setSubject("No id");
      m.iHeader.iOrig = NetAddr(2, 240, 5, 0).toRaw<RawAddr>();
      m.iHeader.iDest = NetAddr(2, 240, 1, 0).toRaw<RawAddr>();
      m.iAreaTag = "FIDO.TEST";
      m.addAreaLine();
      m.iBody = body + "\r * Origin: there (2:240/5)";
      m.addSeenBy(NetAddr(2, 240, 5, 0));
      m.addPath(NetAddr(2, 240, 5, 0));
      ASSERT_TRUE(writePackedMessage(pkt, m));
    }
    ASSERT_TRUE(pkt.close());
  };
  packet("secin/00000001.pkt", {"first", "second"});
  toss();
  packet("secin/00000002.pkt", {"second", "third", "first"});
  toss();
  std::vector<Stored> fido = base("msg/fido");
  ASSERT_EQ(fido.size(), 3u);
  EXPECT_EQ(fido[2].text.rfind("third", 0), 0u);
  EXPECT_EQ(base("msg/dupes").size(), 2u);
  EXPECT_EQ(summaryDupes(), "2");
}

// A local message exported by SCAN that a link sends back is a duplicate:
// into the dupe area, forwarded to nobody.
TEST_F(DupeSystemTest, ALocalMessageThatComesBackFromALinkIsADuplicate) {
  // One with a MSGID, one without (an editor that writes none): keyed on
  // its text as SCAN wrote it and as TOSS reads it.
  put("post.txt", "A local text\n--- test\n * Origin: here (2:240/1)\n");
  ASSERT_EQ(Env::host().runCommand(postCommand(path("msg/fido"), "Local", "post.txt"), dir()), 0);
  put("post2.txt", "Another local text\n--- test\n * Origin: here (2:240/1)\n");
  ASSERT_EQ(Env::host().runCommand(shellQuote(binary("qvbase")) + " post msg/fido --from Sysop --to All --subject " +
                                       "'No id' <post2.txt >/dev/null",
                                   dir()),
            0);
  RunResult r = quorvel({"scan"});
  ASSERT_EQ(r.exitCode, 0);
  std::vector<Copy> sent = test::readPackets(path("out.sq"));
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent.back().control.find("MSGID"), std::string::npos);
  ASSERT_TRUE(exists(kDupeHistoryName)) << "SCAN wrote its key";

  // The copy for 2:240/5 comes back from it, as a loop would send it.
  const std::string workPacket = Env::host().findFiles(path("out.sq"), "*.?ut").front();
  PacketFile in, back;
  ASSERT_TRUE(in.openForReading(path("out.sq/" + workPacket)));
  back.newHeader();
  back.setOrigin(NetAddr(2, 240, 5, 0));
  back.setDestination(NetAddr(2, 240, 1, 0));
  back.setPassword("SECRET");
  ASSERT_TRUE(back.openForWriting(path("secin/00000003.pkt")));
  PackedMessage m;
  bool found = false;
  while (readPackedMessage(in, m).iOutcome == ReadOutcome::kMessage) {
    if (!(NetAddr::fromRaw(m.iHeader.iDest) == NetAddr(2, 240, 5, 0))) continue;
    m.addPath(NetAddr(2, 240, 5, 0));
    ASSERT_TRUE(writePackedMessage(back, m));
    found = true;
  }
  ASSERT_TRUE(found);
  in.close();
  ASSERT_TRUE(back.close());
  const size_t before = test::readPackets(path("out.sq")).size();

  toss();
  EXPECT_EQ(test::readPackets(path("out.sq")).size(), before) << "forwarded to nobody";
  EXPECT_EQ(base("msg/fido").size(), 2u);
  std::vector<Stored> dupes = base("msg/dupes");
  ASSERT_EQ(dupes.size(), 2u);
  EXPECT_STREQ(dupes[0].header.iSubject, "Local");
  EXPECT_STREQ(dupes[1].header.iSubject, "No id");
  EXPECT_EQ(logged("Duplicate in area FIDO.TEST from 2:240/5"), 2);
}

// A damaged history, or something else in its place, is set aside and the
// mail tossed; a torn last record is read.
TEST_F(DupeSystemTest, ADamagedHistoryIsReadOrSetAsideAndTheMailTossed) {
  generate();
  toss();
  const std::string good = get(kDupeHistoryName);
  ASSERT_EQ(good.size(), kDupeHeaderSize + 4 * kDupeRecordSize);
  std::string random(500, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = char(i * 7919 % 251);
  const struct {
    const char* what;
    std::string content;  // empty: a FIFO
    bool setAside;
  } cases[] = {
      {"truncated inside its header", good.substr(0, 9), true},
      {"random bytes", random, true},
      {"its last record torn", good.substr(0, good.size() - 10), false},
      {"a FIFO", "", true},
  };
  int asides = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env::host().remove(path(kDupeHistoryName));
    if (c.content.empty())
      ASSERT_EQ(mkfifo(path(kDupeHistoryName).c_str(), 0600), 0);
    else
      put(kDupeHistoryName, c.content);
    Env::host().removeTree(path("msg"));
    ASSERT_TRUE(Env::host().makeDirs(path("msg")));
    deliverAgain();
    RunWrap wrap;
    wrap.timeoutSeconds = 60;
    RunResult r = quorvel({"toss"}, {}, wrap);
    ASSERT_EQ(r.exitCode, 0) << "a FIFO never stalls the run";
    // Read as far as it holds, or set aside: either way the mail is stored.
    const size_t stored = base("msg/fido").size() + base("msg/dupes").size();
    EXPECT_EQ(stored, 4u);
    EXPECT_FALSE(exists("secin/000000a1.pkt"));
    const std::string aside = asides == 0 ? "quorvel.dup.bad" : "quorvel.dup." + std::to_string(asides) + ".bad";
    EXPECT_EQ(exists(aside), c.setAside);
    if (c.setAside) {
      EXPECT_NE(get("QUORVEL.LOG").find("Unable to read the duplicate history"), std::string::npos);
      EXPECT_EQ(base("msg/fido").size(), 4u) << "the check starts anew";
      ++asides;
    } else {
      EXPECT_EQ(base("msg/fido").size(), 1u) << "three keys read, the torn fourth matches nothing";
    }
    uint32_t n = 0;
    EXPECT_TRUE(readDupeFile(path(kDupeHistoryName), &n, [](uint32_t, const DupeRecord&) {}).isOk());
  }
}

// A history that cannot be written: one line, and the packets are tossed
// and deleted as without the check; the next toss stores them again.
TEST_F(DupeSystemTest, AHistoryThatCannotBeWrittenIsSaidAndTheMailTossed) {
  generate();
  deliverAgain("in/000000a2.pkt");
  // SCAN has a local message to export first: each command says it once.
  put("post.txt", "A local text\n--- test\n * Origin: here (2:240/1)\n");
  ASSERT_EQ(Env::host().runCommand(postCommand(path("msg/fido"), "Local", "post.txt"), dir()), 0);
  test::FailEnv env;
  env.add({.kinds = test::CallKind::kOpenWrite | test::CallKind::kWrite,
           .where = test::pathEndsWith(kDupeHistoryName),
           .times = test::Fault::kOnward,
           .error = ENOSPC});
  ASSERT_TRUE(faultedRun(dir(), {"scan", "toss"}, env, [&] { return env.failed(); }));
  EXPECT_EQ(base("msg/fido").size(), 5u) << "the run still knows what it placed";
  EXPECT_EQ(base("msg/dupes").size(), 4u);
  EXPECT_TRUE(Env::host().listDir(path("secin")).empty());
  EXPECT_TRUE(Env::host().listDir(path("in")).empty());
  const std::string log = get("QUORVEL.LOG");
  EXPECT_EQ(logged(std::string("Unable to write the duplicate history '") + kDupeHistoryName +
                   "' (No space left on device): the check forgets those messages."),
            2)
      << "once for SCAN, once for TOSS:\n"
      << log;
  deliverAgain();
  toss();
  EXPECT_EQ(base("msg/fido").size(), 9u) << "the check forgot them";
}

}  // namespace
}  // namespace qv::systest
