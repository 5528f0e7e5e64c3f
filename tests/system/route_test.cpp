// ROUTE run by the built quorvel over netmail that qvbase posted, as a
// sysop's script would: routes and points, attaches from outbound.file,
// address lines of *.MSG netmail, passwords kept out of the log, a base
// locked by another program and a full disk.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/basereader.h"
#include "common/packetreader.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgheader.h"
#include "platform/env.h"
#include "system/systest.h"

namespace qv::systest {
namespace {

using test::readBase;
using test::readPackets;

// Netmail for 2:241 and its points falls under the Route line, while 2:250 and zone 1, which the
// tests also use, match no route. NETMAIL with -$ is opened as a Squish base below, and OLDNET
// without it as *.MSG.
constexpr char kRouteSystem[] =
    "Address 2:240/1\n"
    "outbound out\n"
    "loglevel 2\n"
    "NETAREA NETMAIL msg/netmail -$\n"
    "NETAREA OLDNET msg/oldnet\n"
    "Node 2:241/1 -pwd:PKTWORD -alnkpwd:FIXWORD\n"
    "Route F 2:241/1 2:241/*.*\n";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RouteSystemTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    put("QUORVEL.CFG", kRouteSystem);
    ASSERT_TRUE(Env::host().makeDirs(path("out.sq")));
  }

  // qvbase post into a net area of the system, from 2:240/1 unless said.
  RunResult post(const std::string& base, const std::string& attr, const std::string& dest,
                 const std::string& subject, const std::string& to = "Sysop", const std::string& orig = "2:240/1",
                 bool msg = false) {
    std::vector<std::string> args = {"post", base, "--from", "Joe Local", "--to", to, "--subject", subject,
                                     "--orig", orig, "--dest", dest, "--zone", "2", "--serial", "msgid.state"};
    // An empty attr leaves the option out altogether instead of passing an empty list.
    if (!attr.empty()) {
      args.push_back("--attr");
      args.push_back(attr);
    }
    if (msg) args.push_back("--msg");
    return runProgram(binary("qvbase"), args, dir(), root());
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then runs on with the
  // message missing.
  void mustPost(const std::string& attr, const std::string& dest, const std::string& subject,
                const std::string& to = "Sysop") {
    RunResult r = post("msg/netmail", attr, dest, subject, to);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // This and routed() read the disk anew at each call, so a result taken before a further run goes
  // stale.
  std::vector<test::Stored> netmail() const { return readBase(path("msg/netmail")); }
  std::vector<test::Copy> routed() const { return readPackets(path("out.sq"), "*.?KT"); }
};

TEST_F(RouteSystemTest, ANetmailToAPointGoesViaItsRouteWithItsTopt) {
  mustPost("local", "2:241/10.4", "to a point");
  // Same point as above, but crash bypasses the Route line and goes to the point's node 2:241/10.
  // The hold message below goes to the point itself.
  mustPost("local,crash", "2:241/10.4", "crash");
  mustPost("local,hold", "2:241/10.4", "hold");
  // The message to be killed stands before another one, so removing it in mid-run must not make
  // ROUTE pass over its successor.
  mustPost("local,killsent", "2:250/3", "killed");
  mustPost("local", "2:250/4", "after the killed one");
  RunResult r = quorvel({"route"});
  ASSERT_EQ(r.exitCode, 0);
  const std::string log = get("QUORVEL.LOG");
  EXPECT_NE(log.find("Mail from 'Joe Local' to 'Sysop' subject 'to a point' routed via 2:241/1."), std::string::npos)
      << log;
  EXPECT_NE(log.find("subject 'crash' routed via 2:241/10."), std::string::npos);
  EXPECT_NE(log.find("subject 'hold' routed via 2:241/10.4."), std::string::npos);
  EXPECT_NE(log.find("subject 'killed' routed via 2:250/3."), std::string::npos);
  EXPECT_NE(log.find("subject 'after the killed one' routed via 2:250/4."), std::string::npos);
  EXPECT_EQ(countOf(r.out, "Route Mail to 2:241/10.4 via 2:241/1\n"), 1u) << r.out;

  std::vector<test::Copy> copies = routed();
  ASSERT_EQ(copies.size(), 5u);
  size_t viaRoute = 0;
  for (const test::Copy& c : copies) {
    if (c.dest.toString() != "2:241/1") continue;
    ++viaRoute;
    // The copy travels to 2:241/1, so the point number of 2:241/10.4 survives only in this control
    // line. INTL is absent because both addresses are in zone 2.
    EXPECT_EQ(countOf(c.control, "\x01TOPT 4"), 1u);
    EXPECT_EQ(c.control.find("INTL"), std::string::npos);
  }
  // Without this count the loop would pass even if no copy had gone to the route's node.
  EXPECT_EQ(viaRoute, 1u);

  std::vector<test::Stored> left = netmail();
  ASSERT_EQ(left.size(), 4u) << "the KillSent one is gone";
  for (const test::Stored& m : left) EXPECT_TRUE(m.header.iAttr & kAttrSent) << m.header.iSubject;

  // A second ROUTE sends nothing.
  r = quorvel({"route"});
  // The packets of the first run are still there, so an unchanged five means that nothing was
  // added.
  EXPECT_EQ(routed().size(), 5u);
}

TEST_F(RouteSystemTest, AnOutboundFileAttachWithoutLocalIsSentTruncatedAndDeleted) {
  put("outbound.file/REPORT.TXT", "the report\n");
  // The subject carries a DOS path that does not exist here; the file is found by its bare name in
  // outbound.file. The list names neither local nor killsent, yet the message is deleted after
  // routing.
  mustPost("0x0040,fileattach", "2:250/3", "C:\\FILES\\REPORT.TXT");
  RunResult r = quorvel({"route"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("FileAttach: C:\\FILES\\REPORT.TXT\n"), std::string::npos) << r.out;
  // The flow file is named after net and node in hex: 250 is 00fa and 3 is 0003. The leading #
  // tells the mailer to truncate the file once it is sent.
  EXPECT_EQ(get("out/00fa0003.flo"), "#" + path("outbound.file/REPORT.TXT") + "\n");
  EXPECT_TRUE(netmail().empty()) << "deleted once routed";
  std::vector<test::Copy> copies = routed();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].dest.toString(), "2:250/3");
}

TEST_F(RouteSystemTest, AddressLinesAreCompleteInSquishAndMsgAreas) {
  mustPost("local", "1:105/42", "to another zone");
  // qvbase writes INTL, FMPT and TOPT into a *.MSG netmail of its own.
  RunResult p = post("msg/oldnet", "local", "1:105/42.7", "msg netmail", "Sysop", "2:240/1.3", true);
  ASSERT_EQ(p.exitCode, 0) << p.err;
  ASSERT_EQ(quorvel({"route"}).exitCode, 0);
  std::vector<test::Copy> copies = routed();
  ASSERT_EQ(copies.size(), 2u);
  for (const test::Copy& c : copies) {
    SCOPED_TRACE(c.control);
    // INTL holds no point numbers, so the same line fits both copies, though one goes from
    // 2:240/1.3 to 1:105/42.7. A count of one also shows that ROUTE does not repeat the line
    // qvbase stored.
    EXPECT_EQ(countOf(c.control, "\x01INTL 1:105/42 2:240/1"), 1u);
    const bool point = c.control.find("TOPT") != std::string::npos;
    EXPECT_EQ(countOf(c.control, "\x01TOPT 7"), point ? 1u : 0u);
    // The literal is split because F is a hex digit and would otherwise be read as part of the
    // \x01 escape.
    EXPECT_EQ(countOf(c.control, "\x01" "FMPT 3"), point ? 1u : 0u);
  }
  EXPECT_TRUE(readBase(path("msg/oldnet"), BaseType::kMsg)[0].header.iAttr & kAttrSent);
}

TEST_F(RouteSystemTest, AnAreaManagerRequestShowsNoPassword) {
  mustPost("local", "2:241/1", "FIXWORD", "AreaFix");
  mustPost("local", "2:241/1", "fixword", "Quorbot");
  RunResult r = quorvel({"route"});
  ASSERT_EQ(r.exitCode, 0);
  const std::string log = get("QUORVEL.LOG");
  // One line for each request: the password is masked in either case and for both robot names.
  EXPECT_EQ(countOf(log, "subject '(password)' routed via 2:241/1."), 2u) << log;
  for (const char* secret : {"FIXWORD", "fixword", "PKTWORD"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RouteSystemTest, NetmailToOurOwnAddressStaysAsItIs) {
  // With killsent set, a message wrongly taken as sent would vanish from the base, not merely be
  // marked.
  mustPost("local,killsent", "2:240/1", "to the sysop");
  ASSERT_EQ(quorvel({"route"}).exitCode, 0);
  std::vector<test::Stored> left = netmail();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(left[0].header.iAttr & kAttrSent);
  EXPECT_TRUE(Env::host().findFiles(path("out.sq"), "*").empty()) << "no packet for ourselves";
}

TEST_F(RouteSystemTest, ABaseLockedByAnotherProgramIsSkippedAndSentOnceLater) {
  mustPost("local,killsent", "2:250/3", "waits");
  {
    // The inner block closes this handle before the base is read again and routed below.
    std::unique_ptr<MsgArea> holder;
    ASSERT_TRUE(openBase(path("msg/netmail"), BaseOpenMode::kExisting, BaseType::kSquish, 0, &holder));
    ASSERT_TRUE(holder->lock());
    // Two route words in one run: the second must try the lock again, not remember the first
    // failure.
    ASSERT_EQ(quorvel({"route", "route"}).exitCode, 0);
    const std::string log = get("QUORVEL.LOG");
    EXPECT_GE(countOf(log, "Unable to lock NETMAIL."), 2u) << "each ROUTE says it: " << log;
    EXPECT_TRUE(routed().empty());
    holder->unlock();
  }
  ASSERT_EQ(netmail().size(), 1u);
  ASSERT_EQ(quorvel({"route"}).exitCode, 0);
  // The extra run would expose a message that was sent but neither deleted nor marked.
  ASSERT_EQ(quorvel({"route"}).exitCode, 0);
  EXPECT_EQ(routed().size(), 1u) << "sent once";
  EXPECT_TRUE(netmail().empty());
}

TEST_F(RouteSystemTest, OnAFullDiskNothingIsMarkedWithoutItsCopy) {
  mustPost("local,killsent", "2:250/3", "first");
  mustPost("local", "2:250/4", "second");
  RunWrap wrap;
  // With a limit of 0 no regular file can grow. Ignoring XFSZ is inherited by the program, so its
  // writes fail with an error instead of the signal ending it.
  wrap.setup = "ulimit -f 0; trap '' XFSZ";
  // The file size limit does not apply to pipes, so console output still gets through.
  wrap.consoleThroughPipe = true;
  ASSERT_EQ(quorvel({"route"}, {}, wrap).exitCode, 0);
  std::vector<test::Stored> left = netmail();
  ASSERT_EQ(left.size(), 2u);
  for (const test::Stored& m : left) EXPECT_FALSE(m.header.iAttr & kAttrSent) << m.header.iSubject;

  ASSERT_EQ(quorvel({"route"}).exitCode, 0);
  // Exactly two: the failed run left no readable copy behind, and both messages are sent now.
  EXPECT_EQ(routed().size(), 2u);
  left = netmail();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].header.iAttr & kAttrSent);
}

TEST_F(RouteSystemTest, QvbasePostTakesAttributesAndRefusesWrongOnes) {
  mustPost("crash,hold,killsent,fileattach,private,local,0x00040000", "2:250/3", "all of them");
  std::vector<test::Stored> s = netmail();
  ASSERT_EQ(s.size(), 1u);
  // Names and hex values in one list are combined by OR. kAttrUidValid is masked out since it was
  // not asked for.
  EXPECT_EQ(s[0].header.iAttr & ~kAttrUidValid, kAttrCrash | kAttrHold | kAttrKillSent | kAttrFileAttached |
                                                    kAttrPrivate | kAttrLocal | 0x00040000u);
  // Each row pairs a list with the word the error must quote. Refused are an unknown name, 0x
  // without digits, a stray G, nine hex digits (more than 32 bits), and the empty word after a
  // trailing comma.
  const struct {
    const char* list;
    const char* word;
  } refused[] = {{"local,urgent", "urgent"}, {"0x", "0x"}, {"0x12G", "0x12G"}, {"0x123456789", "0x123456789"},
                 {"local,", "''"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.list);
    RunResult r = post("msg/netmail", c.list, "2:250/3", "refused");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, std::string("qvbase: --attr: unknown attribute ") + c.word + " (qvbase --help for the names)\n");
  }
  // Only the message from the start of the test: a refused post writes nothing, even where the
  // list began with a valid name.
  EXPECT_EQ(netmail().size(), 1u);
}

}  // namespace
}  // namespace qv::systest
