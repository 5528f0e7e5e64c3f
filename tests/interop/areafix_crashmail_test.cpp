// The area manager against a real peer: Debian's crashmail, with its own
// AreaFix, as our uplink. Our robot's forwarded request, routed and packed
// by us, is tossed by crashmail, which links us to the area and answers;
// its answer is tossed by us into NETMAIL. And a request that crashmail's
// crashwrite addresses to our areafix is answered, and crashmail tosses
// our reply and list with their exact texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/basereader.h"
#include "common/files.h"
#include "msgbase/msgapi.h"
#include "packet/pktfile.h"
#include "platform/env.h"
#include "interop/crashmailhost.h"
#include "system/systest.h"

namespace qv {
namespace {

using test::Stored;

const char kTear[] = "\r--- Quorbot v0.02 (i386)\r";

// Crashmail at 2:200/1 with its AreaFix, which knows us (2:200/2) by the
// password QVPASS, and the echo area TEST.ECHO of group A fed by
// 2:200/3. We are 2:200/2 with the link 2:200/5 that asks us for areas,
// and crashmail as our uplink, whose AvailList names TEST.ECHO.
class CrashmailAreafixTest : public CrashmailFixture {
 protected:
  void SetUp() override {
    makeSystem("qv-cmafix-", {"qv/in", "qv/out", "qv/out.sq", "qv/msg"});
    writePrefs("AREAFIXNAME \"AreaFix\"\n"
               "NODE 2:200/2.0 \"\" \"\"\n"
               "AREAFIXINFO \"QVPASS\" \"A\" \"\" \"\"\n"
               "NODE 2:200/3.0 \"\" \"\"\n"
               "ROUTE \"2:200/2.0\" \"2:200/2.0\" 2:200/1.0\n",
               "EXPORT %2:200/3.0\n"
               "GROUP A\n");
    ASSERT_TRUE(writeFileAtomically(path("qv/QUORVEL.CFG"),
                                    "Address 2:200/2\n"
                                    "inbound in\n"
                                    "outbound out\n"
                                    "loglevel 2\n"
                                    "PacketPause 0\n"
                                    "NewAreaPath ./db\n"
                                    "NETAREA NETMAIL msg/netmail -$\n"
                                    "Node 2:200/1 -alnkpwd:QVPASS\n"
                                    "Route F 2:200/1 2:200/1\n"
                                    "AvailList 2:200/1 uplink.lst\n"
                                    "Node 2:200/5 -pwd:SECRET\n"));
    ASSERT_TRUE(writeFileAtomically(path("qv/areas.cfg"), "ECHOAREA OURS msg/ours -$\n"));
    ASSERT_TRUE(writeFileAtomically(path("qv/uplink.lst"), "OTHER.ECHO\nTEST.ECHO  The test echo\n"));
  }
  systest::RunResult quorvel(const std::vector<std::string>& words) {
    return systest::runProgram(systest::binary("quorvel"), words, path("qv"), iDir);
  }
  // Moves every packet of from (and its subdirectories) for that
  // destination into the inbound to.
  int movePackets(const std::string& from, const std::string& to, const NetAddr& dest) {
    int n = 0;
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path(from))) {
      // Crashmail leaves its bare packets in the outbound as *.out.
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !(wildcardMatch("*.pkt", name) || wildcardMatch("*.?ut", name))) continue;
      PacketFile pkt;
      if (!pkt.openForReading(e.path().string()) || pkt.destination() != dest) continue;
      found.push_back(e.path());
    }
    for (const auto& p : found) {
      std::filesystem::rename(p, path(to) + "/" + p.stem().string() + ".pkt");
      ++n;
    }
    return n;
  }
};

TEST_F(CrashmailAreafixTest, OurForwardedRequestLinksUsAtCrashmailAndItsAnswerReachesOurNetmail) {
  NEED_CRASHMAIL();
  ASSERT_TRUE(writeFileAtomically(path("qv/req.txt"), "+test.echo\n"));
  ASSERT_EQ(Env::get().runCommand("cd " + shellQuote(path("qv")) + " && " + shellQuote(systest::binary("qvbase")) +
                                  " post msg/netmail --from 'Joe Link' --to areafix --subject secret --orig 2:200/5 "
                                  "--dest 2:200/2 <req.txt >/dev/null"),
            0);
  systest::RunResult r = quorvel({"afix", "route", "pack"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string log = read("qv/QUORVEL.LOG");
  EXPECT_NE(log.find("Area TEST.ECHO created."), std::string::npos) << log;
  EXPECT_EQ(log.find("QVPASS"), std::string::npos) << "no password in the log";
  // Both went out and were killed: the forwarded request and the reply.
  EXPECT_NE(log.find("Mail from 'Quorvel v0.02' to 'AreaFix' subject '(password)' routed via 2:200/1."), std::string::npos)
      << log;
  EXPECT_NE(log.find("Mail from 'Quorvel v0.02' to 'Joe Link' subject 'Quorbot response' routed via 2:200/5."),
            std::string::npos)
      << log;
  std::vector<Stored> ours = test::readBase(path("qv/msg/netmail"));

  ASSERT_EQ(movePackets("qv/out", "in", NetAddr(2, 200, 1, 0)), 1) << log;
  ASSERT_EQ(toss(), 0) << read("cm.out");
  const std::string cmLog = read("cm.log");
  EXPECT_EQ(cmLog.find("rror"), std::string::npos) << cmLog;
  // Crashmail linked us: its configuration now exports TEST.ECHO to us.
  const std::string prefs = read("cm.prefs");
  size_t area = prefs.find("AREA \"TEST.ECHO\"");
  ASSERT_NE(area, std::string::npos) << prefs;
  size_t exportLine = prefs.find("EXPORT", area);
  ASSERT_NE(exportLine, std::string::npos) << prefs;
  const std::string exports = prefs.substr(exportLine, prefs.find('\n', exportLine) - exportLine);
  EXPECT_NE(exports.find("2:200/2"), std::string::npos) << exports << "\n" << read("cm.out");

  // Its answer, tossed by us into NETMAIL.
  ASSERT_GE(movePackets("out", "qv/in", NetAddr(2, 200, 2, 0)) + movePackets("pkt", "qv/in", NetAddr(2, 200, 2, 0)), 1) << read("cm.out");
  r = quorvel({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ours = test::readBase(path("qv/msg/netmail"));
  ASSERT_GE(ours.size(), 2u) << read("qv/QUORVEL.LOG");
  bool answered = false;
  for (const Stored& s : ours) {
    if (NetAddr::fromRaw(s.header.iOrig) != NetAddr(2, 200, 1, 0)) continue;
    answered = true;
    EXPECT_NE(s.text.find("TEST.ECHO"), std::string::npos) << s.text;
  }
  EXPECT_TRUE(answered) << read("qv/QUORVEL.LOG");
}

TEST_F(CrashmailAreafixTest, ARequestWrittenWithCrashwriteIsAnsweredAndCrashmailTossesTheAnswer) {
  NEED_CRASHMAIL();
  // Crashmail's side as one of our links, asking us.
  std::string cfg = read("qv/QUORVEL.CFG");
  ASSERT_TRUE(writeFileAtomically(path("qv/QUORVEL.CFG"), cfg + "Node 2:200/1 -kq\n"));
  ASSERT_TRUE(writeFileAtomically(path("text.txt"), "+OURS\n%LIST\n"));
  ASSERT_EQ(Env::get().runCommand("crashwrite DIR " + shellQuote(path("qv/in")) +
                                  " FROMNAME 'Test Sysop' FROMADDR 2:200/1 TONAME areafix TOADDR 2:200/2 "
                                  "SUBJECT qvpass TEXT " + shellQuote(path("text.txt")) + " >/dev/null 2>&1"),
            0);
  systest::RunResult r = quorvel({"toss", "afix", "route", "pack"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string log = read("qv/QUORVEL.LOG");
  EXPECT_NE(read("qv/areas.cfg").find("ECHOAREA OURS msg/ours -$ -p2:200/2 1 \n"), std::string::npos)
      << read("qv/areas.cfg");
  // The request went (-kq), the list and the reply were routed and killed.
  EXPECT_TRUE(test::readBase(path("qv/msg/netmail")).empty()) << log;
  EXPECT_LT(log.find("subject 'Quorbot List request' routed via 2:200/1."),
            log.find("subject 'Quorbot response' routed via 2:200/1."))
      << log;

  ASSERT_EQ(movePackets("qv/out", "in", NetAddr(2, 200, 1, 0)), 1) << log;
  ASSERT_EQ(toss(), 0) << read("cm.out");
  const std::string cmLog = read("cm.log");
  EXPECT_NE(cmLog.find("Bad messages:      0"), std::string::npos) << cmLog;
  std::string list, reply;
  for (const std::string& f : msgFiles("msg/net")) {
    if (f.size() < 190) continue;
    const std::string subject = f.c_str() + 72;
    EXPECT_STREQ(f.c_str(), "Quorvel v0.02");
    EXPECT_STREQ(f.c_str() + 36, "Test Sysop");
    EXPECT_NE(f.find("\1PID: QUORVEL 0.02\r"), std::string::npos);
    if (subject == "Quorbot List request") list = f;
    if (subject == "Quorbot response") reply = f;
  }
  const std::string listText = "List of Areas:\r\rOURS                           [ ] \r" + std::string(kTear);
  const std::string replyText =
      "OURS                 linked.\r%LIST  list send.\r" + std::string(kTear);
  EXPECT_NE(list.find(listText), std::string::npos) << list;
  EXPECT_NE(reply.find(replyText), std::string::npos) << reply;
}

}  // namespace
}  // namespace qv
