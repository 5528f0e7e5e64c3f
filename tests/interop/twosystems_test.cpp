// Two Quorvel systems with a real binkd between them, set up the way a sysop
// sets them up: Quorvel's outbound is binkd's domain directory, its secure
// inbound binkd's inbound, its inbound binkd's inbound-nonsecure. A is
// 2:5020/1 with the uplink U (2:5020/10); B is 2:5020/2 with the node C
// (2:5020/3) and the point 2:5020/2.7. U, C and the point have no mailer:
// what goes to them is read in the outbound. Every step is judged by the
// files it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/basereader.h"
#include "common/files.h"
#include "common/packetreader.h"
#include "interop/binkdpair.h"
#include "platform/env.h"
#include "system/systest.h"

namespace qv {
namespace {

using systest::RunResult;
using test::BinkdPair;
using test::Stored;

// Session and packet password of A and B; U's for A's area manager.
const char kPassword[] = "NIGHTJAR";
const char kUplinkPassword[] = "UPLINKPW";
const char kWrongPassword[] = "WRONGPW1";

const char kZip[] =
    "Defaultpacker ZIP\n"
    "ARCHIVER ZIP\n"
    "  Extension zip\n"
    "  IDENT 0,504b0304\n"
    "  ADD zip -j -q %a %f\n"
    "  EXTRACT unzip -o -j -qq %a\n"
    "End\n";

// One Quorvel system in its own directory beside its binkd's.
class QuorvelSide {
 public:
  QuorvelSide(std::string dir, std::string runs) : iDir(std::move(dir)), iRuns(std::move(runs)) {}

  std::string path(const std::string& name) const { return joinPath(iDir, name); }

  // quorvel with these words, under a time limit; its console is kept for
  // a failure's message.
  std::string run(const std::vector<std::string>& words) {
    systest::RunWrap wrap;
    wrap.timeoutSeconds = 60;
    RunResult r = systest::runProgram(systest::binary("quorvel"), words, iDir, iRuns, {}, wrap);
    std::string said = "quorvel";
    for (const std::string& w : words) said += " " + w;
    return said + " (exit " + std::to_string(r.exitCode) + "):\n" + r.out + r.err;
  }

  // A local message posted with qvbase into the base at base (relative to
  // the system's directory); attr as qvbase's --attr, "" for Local.
  bool post(const std::string& base, const std::string& from, const std::string& to, const std::string& subject,
            const std::string& orig, const std::string& dest, const std::string& attr, const std::string& text) {
    const std::string textFile = joinPath(iRuns, "post.txt");
    if (!writeFileAtomically(textFile, text)) return false;
    std::string cmd = "timeout 60 " + shellQuote(systest::binary("qvbase")) + " post " + shellQuote(path(base)) +
                      " --from " + shellQuote(from) + " --to " + shellQuote(to) + " --subject " +
                      shellQuote(subject) + " --orig " + orig;
    if (!dest.empty()) cmd += " --dest " + dest;
    if (!attr.empty()) cmd += " --attr " + attr;
    cmd += " <" + shellQuote(textFile) + " >/dev/null";
    return Env::host().runCommand(cmd, iDir) == 0;  // its MSGID serial file is the system's
  }

  std::vector<Stored> base(const std::string& name) const { return test::readBase(path(name)); }

  std::string log() const { return test::fileBytes(path("QUORVEL.LOG")); }

 private:
  std::string iDir;
  std::string iRuns;
};

// The first stored message with this subject; null when there is none.
const Stored* withSubject(const std::vector<Stored>& msgs, const std::string& subject) {
  for (const Stored& s : msgs) {
    if (subject == s.header.iSubject) return &s;
  }
  return nullptr;
}

std::vector<test::Copy> withSubject(const std::vector<test::Copy>& copies, const std::string& subject) {
  std::vector<test::Copy> out;
  for (const test::Copy& c : copies) {
    if (subject == c.header.iSubject) out.push_back(c);
  }
  return out;
}

std::string destinations(const std::vector<test::Copy>& copies) {
  std::vector<std::string> all;
  for (const test::Copy& c : copies) all.push_back(c.dest.toString());
  std::sort(all.begin(), all.end());
  std::string out;
  for (const std::string& d : all) out += d + " ";
  return out;
}

// What qvpkt -v shows of every packet in the bundles a flow file lists,
// each bundle unpacked into its own directory under scratch.
std::string flowContents(const std::string& flow, const std::string& scratch) {
  std::string shown;
  std::string lines = test::fileBytes(flow);
  size_t start = 0;
  int n = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line[0] == '^' || line[0] == '#')) line.erase(0, 1);
    if (line.empty()) continue;
    const std::string into = joinPath(scratch, "bundle" + std::to_string(++n));
    Env::host().makeDirs(into);
    std::string cmd;
    if (wildcardMatch("*.pkt", baseName(line))) {
      cmd = "cp " + shellQuote(line) + " " + shellQuote(into);
    } else {
      cmd = "unzip -o -j -qq " + shellQuote(line) + " -d " + shellQuote(into);
    }
    cmd += " && cd " + shellQuote(into) + " && " + shellQuote(systest::binary("qvpkt")) + " -v *";
    const std::string out = joinPath(scratch, "qvpkt.out");
    Env::host().runCommand("( " + cmd + " ) >" + shellQuote(out) + " 2>&1");
    shown += test::fileBytes(out);
  }
  return shown;
}

TEST(TwoSystems, MailTravelsBothWaysThroughBinkd) {
  if (BinkdPair::findBinkd().empty()) {
    GTEST_SKIP() << "binkd is not installed (Debian package binkd; scripts/install-deps installs it)";
  }
  if (!Env::host().isFile("/usr/bin/zip") || !Env::host().isFile("/usr/bin/unzip")) {
    GTEST_SKIP() << "zip and unzip are not installed (scripts/install-deps)";
  }
  test::TempDir root("qv-two");
  ASSERT_FALSE(root.path().empty());
  BinkdPair pair(root.path(), kPassword);
  test::ShowLogsOnFailure showLogs(pair);
  ASSERT_TRUE(pair.start()) << pair.error();
  Env& env = Env::host();
  for (const char* d : {"/a-runs", "/b-runs", "/scratch"}) ASSERT_TRUE(env.makeDirs(root.path() + d));
  QuorvelSide a(pair.a(), root / "a-runs");
  QuorvelSide b(pair.b(), root / "b-runs");

  // Both systems name binkd's directories; the work directory lies beside
  // the outbound.
  auto common = [&pair](const std::string& side) {
    const std::string dir = side == "a" ? pair.a() : pair.b();
    return "inbound " + dir + "/inb-unsec\n" + "secinbound " + dir + "/inb\n" + "outbound " + dir + "/outb\n" +
           "loglevel 2\nPacketPause 0\nsquishcache\nAreasCfg areas.cfg\n" +
           "NETAREA NETMAIL msg/netmail -$\nBADAREA BAD msg/bad -$\nDUPEAREA DUPES msg/dupes -$\n" + kZip;
  };
  const std::string pw = kPassword;
  ASSERT_TRUE(writeFileAtomically(
      a.path("QUORVEL.CFG"),
      "Address 2:5020/1\n" + common("a") + "NewAreaPath msg\n" + "Node 2:5020/2 -pwd:" + pw + "\n" +
          "Node 2:5020/10 -pwd:" + kUplinkPassword + "\n" + "AvailList 2:5020/10 up.lst\n" +
          "Route normal 2:5020/2 2:5020/2 2:5020/2.* 2:5020/3\n"));
  ASSERT_TRUE(writeFileAtomically(a.path("areas.cfg"), "ECHOAREA TWO.ECHO msg/two -$ 2:5020/2 2:5020/10\n"));
  ASSERT_TRUE(writeFileAtomically(a.path("up.lst"), "UP.ONLY   An area only the uplink has\n"));
  ASSERT_TRUE(writeFileAtomically(b.path("QUORVEL.CFG"),
                                  "Address 2:5020/2\n" + common("b") + "Node 2:5020/1 -pwd:" + pw + "\n" +
                                      "Node 2:5020/3\nNode 2:5020/2.7\n" + "Route normal 2:5020/1 2:5020/1 2:*\n"));
  ASSERT_TRUE(
      writeFileAtomically(b.path("areas.cfg"), "ECHOAREA TWO.ECHO msg/two -$ 2:5020/1 2:5020/3 2:5020/2.7\n"));
  for (const char* d : {"/outb.sq", "/msg"}) {
    ASSERT_TRUE(env.makeDirs(pair.a(d)));
    ASSERT_TRUE(env.makeDirs(pair.b(d)));
  }
  const std::string scratch = root / "scratch";

  // 1. Echomail and netmail written at A reach B.
  ASSERT_TRUE(a.post("msg/two", "Ann Sysop", "All", "From A", "2:5020/1", "", "", "Hello from A.\n"));
  ASSERT_TRUE(a.post("msg/netmail", "Ann Sysop", "Bob Sysop", "Netmail from A", "2:5020/1", "2:5020/2", "",
                     "Hello Bob.\n"));
  std::string said = a.run({"scan", "route", "pack"});
  const std::string toB = flowContents(pair.a("/outb/139c0002.flo"), scratch + "/1");
  EXPECT_NE(toB.find("AREA:TWO.ECHO"), std::string::npos) << said << toB;
  EXPECT_NE(toB.find("Netmail from A"), std::string::npos) << said << toB;
  const std::string toU = flowContents(pair.a("/outb/139c000a.flo"), scratch + "/2");
  EXPECT_NE(toU.find("\"From A\""), std::string::npos) << said << toU;

  ASSERT_EQ(pair.poll(), 0) << pair.clientLog();
  EXPECT_FALSE(env.exists(pair.a("/outb/139c0002.flo"))) << pair.clientLog();
  said = b.run({"toss"});
  {
    const std::vector<Stored> area = b.base("msg/two");
    const Stored* echo = withSubject(area, "From A");
    ASSERT_NE(echo, nullptr) << said << b.log();
    EXPECT_NE(echo->text.find("Hello from A."), std::string::npos) << echo->text;
    // A's links as A sent it, and B's; each system on the way in PATH.
    EXPECT_NE(echo->text.find("\rSEEN-BY: 5020/2 3 10\r\001PATH: 5020/1 2 \r"), std::string::npos) << echo->text;
    const std::vector<Stored> netmail = b.base("msg/netmail");
    const Stored* net = withSubject(netmail, "Netmail from A");
    ASSERT_NE(net, nullptr) << said << b.log();
    EXPECT_NE(net->text.find("Hello Bob."), std::string::npos) << net->text;
    EXPECT_STREQ(net->header.iTo, "Bob Sysop");
  }
  {
    // A copy for C and the point in the work directory, none back to A.
    std::vector<test::Copy> copies = withSubject(test::readPackets(pair.b("/outb.sq"), "*"), "From A");
    EXPECT_EQ(destinations(copies), "2:5020/2.7 2:5020/3 ") << said;
    for (const test::Copy& c : copies) {
      EXPECT_NE(c.seenBy.find("PATH: 5020/1 2"), std::string::npos) << c.seenBy;
    }
  }
  said = b.run({"pack"});
  {
    const std::string toC = flowContents(pair.b("/outb/139c0003.flo"), scratch + "/3");
    EXPECT_NE(toC.find("\"From A\""), std::string::npos) << said << toC;
    EXPECT_NE(toC.find("PATH: 5020/1 2"), std::string::npos) << toC;
    EXPECT_FALSE(env.exists(pair.b("/outb/139c0001.flo"))) << "nothing goes back to A";
  }

  // 2. Echomail written at B reaches A, and goes on to U but not back.
  ASSERT_TRUE(b.post("msg/two", "Bob Sysop", "All", "From B", "2:5020/2", "", "", "Hello from B.\n"));
  said = b.run({"scan", "pack"});
  ASSERT_TRUE(env.exists(pair.b("/outb/139c0001.flo"))) << said;
  ASSERT_EQ(pair.poll(), 0) << pair.clientLog();
  said = a.run({"toss"});
  {
    const std::vector<Stored> area = a.base("msg/two");
    const Stored* echo = withSubject(area, "From B");
    ASSERT_NE(echo, nullptr) << said << a.log();
    EXPECT_NE(echo->text.find("Hello from B."), std::string::npos) << echo->text;
    EXPECT_NE(echo->text.find("\001PATH: 5020/2 1 \r"), std::string::npos) << echo->text;
    std::vector<test::Copy> copies = withSubject(test::readPackets(pair.a("/outb.sq"), "*"), "From B");
    EXPECT_EQ(destinations(copies), "2:5020/10 ") << said;
    for (const test::Copy& c : copies) {
      EXPECT_NE(c.seenBy.find("PATH: 5020/2 1"), std::string::npos) << c.seenBy;
    }
  }

  // 3. A crash netmail with a file attach: the file lands in B's inbound,
  // the netmail in B's NETMAIL names it bare.
  const std::string attached = pair.a("/files/report.txt");
  ASSERT_TRUE(writeFileAtomically(attached, "the weekly report\n"));
  ASSERT_TRUE(a.post("msg/netmail", "Ann Sysop", "Bob Sysop", attached, "2:5020/1", "2:5020/2",
                     "local,crash,fileattach", "The report.\n"));
  said = a.run({"route", "pack"});
  EXPECT_NE(test::fileBytes(pair.a("/outb/139c0002.clo")).find(attached), std::string::npos)
      << said << test::fileBytes(pair.a("/outb/139c0002.clo"));
  ASSERT_EQ(pair.poll(), 0) << pair.clientLog();
  EXPECT_EQ(test::fileBytes(pair.b("/inb/report.txt")), "the weekly report\n") << said << pair.clientLog();
  said = b.run({"toss"});
  {
    const std::vector<Stored> netmail = b.base("msg/netmail");
    const Stored* net = withSubject(netmail, "report.txt");
    ASSERT_NE(net, nullptr) << said << b.log();
    EXPECT_NE(net->header.iAttr & kAttrFileAttached, 0u);
    EXPECT_NE(net->text.find("The report."), std::string::npos) << net->text;
  }

  // 4. B asks A's area manager for an area only U offers: A creates it,
  // forwards the request to U and answers B.
  ASSERT_TRUE(b.post("msg/netmail", "Bob Sysop", "AreaFix", pw, "2:5020/2", "2:5020/1", "", "+UP.ONLY\n"));
  said = b.run({"route", "pack"});
  ASSERT_TRUE(env.exists(pair.b("/outb/139c0001.flo"))) << said;
  ASSERT_EQ(pair.poll(), 0) << pair.clientLog();
  said = a.run({"toss", "scan", "route", "pack"});
  EXPECT_NE(test::fileBytes(a.path("areas.cfg")).find("ECHOAREA UP.ONLY "), std::string::npos)
      << said << a.log() << test::fileBytes(a.path("areas.cfg"));
  {
    const std::string up = flowContents(pair.a("/outb/139c000a.flo"), scratch + "/4");
    // From A, with U's area manager password as its subject.
    const std::string request = std::string("to \"AreaFix\", subject \"") + kUplinkPassword +
                                "\", netmail 2:5020/1 -> 2:5020/10";
    EXPECT_NE(up.find(request), std::string::npos) << said << up;
    EXPECT_NE(up.find("+UP.ONLY"), std::string::npos) << up;
  }
  ASSERT_EQ(pair.poll(), 0) << pair.clientLog();
  said = b.run({"toss"});
  {
    std::vector<Stored> net = b.base("msg/netmail");
    const Stored* reply = nullptr;
    for (const Stored& s : net) {
      if (std::string(s.header.iFrom) != "Bob Sysop" && s.text.find("UP.ONLY") != std::string::npos) reply = &s;
    }
    ASSERT_NE(reply, nullptr) << said << b.log();
    EXPECT_STREQ(reply->header.iTo, "Bob Sysop");
    EXPECT_NE(reply->text.find("request forwarded"), std::string::npos) << reply->text;
  }

  // 5. B's packets carry a password A does not know (the session one still
  // agrees): A refuses the packet with a clear line and keeps it aside.
  std::string cfg = test::fileBytes(b.path("QUORVEL.CFG"));
  const std::string right = "Node 2:5020/1 -pwd:" + pw;
  ASSERT_NE(cfg.find(right), std::string::npos);
  cfg.replace(cfg.find(right), right.size(), std::string("Node 2:5020/1 -pwd:") + kWrongPassword);
  ASSERT_TRUE(writeFileAtomically(b.path("QUORVEL.CFG"), cfg));
  ASSERT_TRUE(b.post("msg/two", "Bob Sysop", "All", "Wrong password", "2:5020/2", "", "", "Not to be placed.\n"));
  said = b.run({"scan", "pack"});
  ASSERT_TRUE(env.exists(pair.b("/outb/139c0001.flo"))) << said;
  ASSERT_EQ(pair.poll(), 0) << pair.clientLog();
  said = a.run({"toss"});
  {
    const std::vector<Stored> area = a.base("msg/two");
    EXPECT_EQ(withSubject(area, "Wrong password"), nullptr) << said;
    EXPECT_NE(a.log().find("Wrong password in PKT '"), std::string::npos) << said << a.log();
    // Unpacked from its bundle into the directory of the run, renamed there.
    std::vector<test::Copy> kept = withSubject(test::readPackets(pair.a(), "*.BAD"), "Wrong password");
    EXPECT_EQ(kept.size(), 1u) << said << a.log();
  }

  // No log of either side holds a password.
  for (const std::string& log : {a.log(), b.log(), pair.clientLog(), pair.serverLog()}) {
    for (const char* secret : {kPassword, kUplinkPassword, kWrongPassword}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
  }
}

}  // namespace
}  // namespace qv
