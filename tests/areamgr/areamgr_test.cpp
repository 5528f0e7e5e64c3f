// The robot: the reply and list of a request with their exact texts, the
// links changed and in the areas file before the reply, requests passed on
// to uplinks, and new areas made safely from tags that come from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <memory>
#include <string>
#include <vector>

#include "area/areawrite.h"
#include "area/session.h"
#include "areamgr/areamgr.h"
#include "common/basereader.h"
#include "common/faultenv.h"
#include "common/files.h"
#include "common/logsink.h"
#include "common/tempdir.h"
#include "common/testsystem.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "platform/env.h"

namespace qv {
namespace {

using test::Stored;

const NetAddr kLink(2, 240, 5, 0), kUplink(2, 240, 7, 0), kOther(2, 240, 9, 0);
// Opens with a line end of its own, so a reply whose last line already ended in \r has a blank
// line before the tear line. An answer with no lines at all is exactly this string.
const char kTear[] = "\r--- Quorbot v0.02 (i386)\r";

// Fills with spaces on the right and never cuts. ECHO1 gets 15 spaces to reach 20, while the 27
// characters of A_VERY_LONG_AREA_TAG_INDEED come back unchanged. Replies use width 20, the area
// list 30.
std::string padded(const std::string& tag, size_t width = 20) {
  return tag.size() < width ? tag + std::string(width - tag.size(), ' ') : tag;
}

// Runs the real session, writer and manager over a temporary directory with one link and one
// netmail area. Tests send commands through request() or call createArea() directly, then compare
// the configuration in memory, the areas file and what netmail() reads back.
class AreaManagerTest : public ::testing::Test {
 protected:
  // The order matters: the areas and the link go into iCfg first, then the session, the writer and
  // the manager are built, each from the one before it.
  void SetUp() override {
    ASSERT_FALSE(iDir.path().empty());
    ASSERT_TRUE(test::setUpSystem(iCfg, iDir));
    iCfg.iAreasCfg = iDir / "areas.cfg";
    iCfg.iAreasFileRewritable = true;
    iCfg.iNewAreaPath = iDir / "new";
    addArea(iCfg.iNetAreas, test::squishArea(iCfg, "NETMAIL", AreaKind::NET, iDir / "netmail"));
    iLink = &node(kLink, "Secret");
    iSession = std::make_unique<WriteSession>(iCfg);
    iWriter = std::make_unique<AreaWriter>(iCfg, *iSession);
    iManager = std::make_unique<AreaManager>(iCfg, *iWriter);
  }

  // Finds before it creates, so a second call with the same address changes the password of the
  // node already there.
  Node& node(const NetAddr& addr, const std::string& password) {
    Node& n = findOrCreateNode(iCfg.iLinks, addr);
    n.setAreaFixPassword(password);
    return n;
  }
  // Each call takes the next base number, so the order of calls in a test decides the paths it may
  // expect: the first area gets base1, the second base2. A group of 0 means no group and shows as
  // [ ] in the list.
  Area& echo(const std::string& tag, char group = 0) {
    auto a = test::squishArea(iCfg, tag, AreaKind::ECHO, iDir / ("base" + std::to_string(++iBases)));
    a->iGroup = group;
    // Taken before the move, which leaves the unique_ptr empty.
    Area* p = a.get();
    addArea(iCfg.iEchoAreas, std::move(a));
    return *p;
  }
  // A request from the link to areafix at us.
  Status request(const std::string& body, const Node* from = nullptr) {
    PackedMessage m;
    m.iHeader.setFrom("Joe Link");
    m.iHeader.setTo("AreaFix");
    // The subject carries the password. The link's is set as "Secret", so a test whose request is
    // obeyed also relies on letter case making no difference.
    m.iHeader.setSubject("secret");
    m.iHeader.iOrig = (from ? from->iAddress : kLink).toRaw<RawAddr>();
    m.iHeader.iDest = RawAddr{2, 240, 1, 0};
    m.iBody = body;
    return iManager->processRequest(from ? *from : *iLink, m);
  }
  // Closes the session first, so the base is let go before it is read from disk. A later request
  // may follow, as it opens what it needs again.
  std::vector<Stored> netmail() {
    iSession->close();
    return test::readBase(iDir / "netmail");
  }
  std::string areasFile() { return test::fileBytes(iCfg.iAreasCfg); }

  // Members are destroyed in reverse order: the manager, the writer and the session go before the
  // configuration they were built from, and the directory goes last.
  test::TempDir iDir{"qv-areamgr"};
  SystemConfig iCfg;
  // Not owned: it points to a node held by iCfg.iLinks.
  Node* iLink = nullptr;
  std::unique_ptr<WriteSession> iSession;
  std::unique_ptr<AreaWriter> iWriter;
  std::unique_ptr<AreaManager> iManager;
  int iBases = 0;
};

TEST_F(AreaManagerTest, LinkUnlinkAndListGiveTheListThenTheReplyWithTheirExactTexts) {
  echo("ECHO1");
  addLink(echo("ECHO2"), kLink);
  // The link belongs to no group, so this area must be missing from the list below.
  echo("GROUPED", 'B').setDescription("Not for this link");
  // Mixes \r and \n as line ends and writes %list in lower case. The closing tear line is no
  // command and gets no line in the reply.
  ASSERT_TRUE(request("+ECHO1\r-ECHO2\n%list\r--- GoldED\r").isOk());

  EXPECT_TRUE(isLinked(*findArea(iCfg.iEchoAreas, "ECHO1"), kLink));
  EXPECT_FALSE(isLinked(*findArea(iCfg.iEchoAreas, "ECHO2"), kLink));
  // On disk before the reply is.
  const std::string areas = areasFile();
  EXPECT_NE(areas.find("ECHOAREA ECHO1 "), std::string::npos) << areas;
  // The slash binds tighter than the plus signs, so the directory is joined to the whole literal
  // first. Nothing follows the address in this line because the only link is gone; in ECHO1's line
  // the link 2:240/5 is shortened to 5.
  EXPECT_NE(areas.find("ECHOAREA ECHO2 " + iDir / "base2 -$ -p2:240/1 \n"), std::string::npos) << areas;
  EXPECT_NE(areas.find("/base1 -$ -p2:240/1 5 \n"), std::string::npos) << areas;

  std::vector<Stored> m = netmail();
  // The list is stored while the commands are worked through, the reply after them, hence this
  // order.
  ASSERT_EQ(m.size(), 2u);
  const Stored& list = m[0];
  const Stored& reply = m[1];
  EXPECT_STREQ(list.header.iSubject, "Quorbot List request");
  EXPECT_EQ(list.text, "List of Areas:\r\r" + padded("ECHO1", 30) + " [ ] \r" + padded("ECHO2", 30) + " [ ] \r" +
                           kTear);
  EXPECT_STREQ(reply.header.iSubject, "Quorbot response");
  EXPECT_EQ(reply.text, padded("ECHO1") + " linked.\r" + padded("ECHO2") + " unlinked.\r%LIST  list send.\r" + kTear);
  for (const Stored* s : {&list, &reply}) {
    EXPECT_STREQ(s->header.iFrom, "Quorvel v0.02");
    EXPECT_STREQ(s->header.iTo, "Joe Link");
    EXPECT_EQ(s->header.iOrig, (RawAddr{2, 240, 1, 0}));
    EXPECT_EQ(s->header.iDest, (RawAddr{2, 240, 5, 0}));
    // Only the low 16 bits are compared; anything the base keeps above them is left out. Kill-sent
    // is present because this link does not have iKeepResponses set.
    EXPECT_EQ(s->header.iAttr & 0xFFFF, unsigned(kAttrLocal | kAttrKillSent));
    EXPECT_NE(s->control.find("\x01PID: QUORVEL 0.02"), std::string::npos) << s->control;
  }
}

TEST_F(AreaManagerTest, EachCommandGetsItsLineAndWhatIsNoCommandGetsNone) {
  echo("ECHO1");
  echo("CLOSED", 'X');
  // The cases share one configuration and run in order, so links carry over: the first leaves
  // ECHO1 linked and the second needs that for its "unlinked" line. Replies repeat the tag as the
  // asker spelled it, with a control character shown as a question mark. The literal holding \x01
  // is split because the b would otherwise be read as another hex digit.
  const struct {
    const char* body;
    std::string reply;
  } cases[] = {
      {"+echo1\r+ECHO1\r", padded("echo1") + " linked.\r" + padded("ECHO1") + " already linked.\r"},
      {"-ECHO1\r-ECHO1\r", padded("ECHO1") + " unlinked.\r" + padded("ECHO1") + " not linked.\r"},
      {"-NOWHERE\rhello there\rECHO1\r--- tear\r\r\n", ""},
      {"+CLOSED\r", padded("CLOSED") + " access deny.\r"},
      {"  \t+A_VERY_LONG_AREA_TAG_INDEED and more words\r", "A_VERY_LONG_AREA_TAG_INDEED unknown area.\r"},
      {"+\r+NOWHERE\r", padded("") + " unknown area.\r" + padded("NOWHERE") + " unknown area.\r"},
      {"+a\x01" "b\r", padded("a?b") + " unknown area.\r"},
      {"", ""},
  };
  for (const auto& c : cases) ASSERT_TRUE(request(c.body).isOk()) << c.body;
  std::vector<Stored> m = netmail();
  // One message for each request, even where no line was a command or the body was empty.
  ASSERT_EQ(m.size(), std::size(cases));
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].text, cases[i].reply + kTear) << cases[i].body;
}

TEST_F(AreaManagerTest, TheListShowsGroupsAndKeepResponsesKeepsTheReplies) {
  // Being in group A shows the link ALPHA and the ungrouped OPEN, but not BETA.
  iLink->setGroups("A");
  iLink->iKeepResponses = true;
  echo("ALPHA", 'A').setDescription("First letter");
  echo("BETA", 'B');
  echo("OPEN");
  ASSERT_TRUE(request("%LIST\r").isOk());
  std::vector<Stored> m = netmail();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].text, "List of Areas:\r\r" + padded("ALPHA", 30) + " [A] First letter\r" + padded("OPEN", 30) +
                           " [ ] \r" + kTear);
  // Without kill-sent, unlike the default, on the list as well as on the reply.
  for (const Stored& s : m) EXPECT_EQ(s.header.iAttr & 0xFFFF, unsigned(kAttrLocal));
}

TEST_F(AreaManagerTest, AnAreasFileThatCannotBeWrittenPutsTheLinksBackAndStoresNoReply) {
  Area& a = echo("ECHO1");
  addLink(echo("ECHO2"), kLink);
  ASSERT_TRUE(Env::host().makeDir(iCfg.iAreasCfg));  // a directory: no rename lands there
  test::CapturedLog log;
  EXPECT_FALSE(request("+ECHO1\r-ECHO2\r").isOk());
  EXPECT_FALSE(isLinked(a, kLink));
  // Both directions have to be undone: the link added to ECHO1 is taken out and the one removed
  // from ECHO2 is put back, so memory agrees with the file that was not replaced.
  EXPECT_TRUE(isLinked(*findArea(iCfg.iEchoAreas, "ECHO2"), kLink));
  EXPECT_TRUE(netmail().empty());
  // After one failed write the manager reports that areas can no longer be changed.
  EXPECT_FALSE(iManager->canChangeAreas());
}

// --- requests passed on to uplinks ---

class ForwardTest : public AreaManagerTest {
 protected:
  // The base class goes first, since node() and the manager depend on what it sets up. The second
  // address of ours, 2:240/2, differs from the 2:240/1 requests are sent to, so a test can tell
  // which one a message was sent from.
  void SetUp() override {
    AreaManagerTest::SetUp();
    iUplink = &node(kUplink, "UpPass");
    iCfg.iAkas.insert(std::make_unique<NetAddr>(2, 240, 2, 0));
  }
  void offer(Node& uplink, const std::string& name, const std::string& text) {
    test::writeBytes(iDir / name, text);
    ASSERT_TRUE(uplink.setAvailList(iDir / name));
  }
  // The robot's messages to a node, by destination.
  std::vector<Stored> to(const NetAddr& who, const std::vector<Stored>& all) {
    std::vector<Stored> out;
    for (const Stored& s : all)
      if (NetAddr::fromRaw(s.header.iDest) == who) out.push_back(s);
    return out;
  }
  Node* iUplink = nullptr;
};

TEST_F(ForwardTest, TheLowestUplinkThatOffersTheAreaGetsTheRequestAndTheAreaIsMade) {
  // Created and given its list before the other uplink, yet 2:240/7 must win over 2:240/9: the
  // address decides, not the order.
  Node& second = node(kOther, "Other");
  offer(second, "other.lst", "ECHO.X\n");
  // Only the last line offers the area, as its tag starts the line. Had the tabbed line counted,
  // the new area would be spelled ECHO.X and the check of iTag would fail.
  offer(*iUplink, "up.lst", "FIRST.AREA Something\r\n\tECHO.X tabbed\n echo.x spaced\necho.x   The X echo\n");
  iUplink->iOwnAddress = NetAddr(2, 240, 2, 0);
  iUplink->iKeepResponses = true;
  ASSERT_TRUE(request("+ECHO.X\r").isOk());

  Area* a = findArea(iCfg.iEchoAreas, "ECHO.X");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->iTag, "echo.x") << "the list's spelling";
  EXPECT_EQ(a->iDescription, "Auto create");
  EXPECT_EQ(a->iBaseType, BaseType::kSquish);
  // The dot of the tag becomes an underscore in the file name.
  EXPECT_EQ(a->iPath, iDir / "new/echo_x");
  EXPECT_EQ(a->iAka, NetAddr(2, 240, 1, 0));
  EXPECT_TRUE(isLinked(*a, kLink));
  EXPECT_TRUE(isLinked(*a, kUplink));
  EXPECT_TRUE(Env::host().isFile(iDir / "new/echo_x.sqd"));
  const std::string areas = areasFile();
  // Both links stand in the line, the asker as 5 and the uplink as 7, shortened because they share
  // the net of the area's own address.
  EXPECT_NE(areas.find("ECHOAREA echo.x " + iDir / "new/echo_x -$ -p2:240/1 -d\"Auto create\" 5 7 \n"),
            std::string::npos)
      << areas;

  std::vector<Stored> all = netmail();
  ASSERT_EQ(all.size(), 2u);
  std::vector<Stored> up = to(kUplink, all);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_TRUE(to(kOther, all).empty());
  EXPECT_STREQ(up[0].header.iTo, "AreaFix");
  EXPECT_STREQ(up[0].header.iSubject, "UpPass");
  EXPECT_EQ(up[0].text, std::string("+echo.x") + kTear);
  EXPECT_EQ(up[0].header.iOrig, (RawAddr{2, 240, 2, 0})) << "its own address towards the uplink";
  EXPECT_EQ(up[0].header.iAttr & 0xFFFF, unsigned(kAttrLocal));
  std::vector<Stored> back = to(kLink, all);
  ASSERT_EQ(back.size(), 1u);
  // The asker sees the tag as typed, while the uplink was sent the spelling from its list.
  EXPECT_EQ(back[0].text, padded("ECHO.X") + " request forwarded.\r" + kTear);
}

TEST_F(ForwardTest, NeverToTheAskerNorWithoutPasswordNorFromAWordThatIsNotFirst) {
  // An uplink without a password is passed over although it offers the area.
  iUplink->setAreaFixPassword("");
  offer(*iUplink, "up.lst", "WANTED\n");
  offer(*iLink, "own.lst", "WANTED\n");
  // The other lines of this list must not match either: WANTED after white space is not a first
  // word, and WANTEDX only begins with the tag.
  Node& third = node(kOther, "Third");
  // The tag lies beyond what one read of a line takes: never a tag.
  offer(third, "third.lst", std::string(1022, 'x') + "WANTED\n\n \tWANTED\nWANTEDX\n");
  // The lone plus asks for an empty tag, which the empty line in the third list must not satisfy.
  ASSERT_TRUE(request("+WANTED\r+\r").isOk());
  EXPECT_EQ(findArea(iCfg.iEchoAreas, "WANTED"), nullptr);
  EXPECT_EQ(iCfg.iEchoAreas.count(), 0u);
  std::vector<Stored> m = netmail();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].text, padded("WANTED") + " unknown area.\r" + padded("") + " unknown area.\r" + kTear);
}

TEST_F(ForwardTest, AnAvailListThatIsNoRegularFileIsNotWaitedFor) {
  // Nothing ever writes to this fifo, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((iDir / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(iUplink->setAvailList(iDir / "fifo"));
  ASSERT_TRUE(request("+WANTED\r").isOk());
  EXPECT_EQ(netmail()[0].text, padded("WANTED") + " unknown area.\r" + kTear);
}

// A request that could not be sent leaves no area behind that nobody
// feeds: the next run asks again.
TEST_F(ForwardTest, ARequestThatCannotBeSentTakesItsAreaBackAndWaits) {
  offer(*iUplink, "up.lst", "ECHO.X\n");
  {
    test::FailEnv full;
    full.add({.kinds = test::CallKind::kWrite, .where = test::pathUnder(iDir / "netmail"),
              .times = test::Fault::kOnward, .error = ENOSPC});
    ScopedEnv use(full);
    test::CapturedLog log;
    EXPECT_FALSE(request("+ECHO.X\r").isOk());
    // Never named in the areas file, never told of as created.
    EXPECT_EQ(log.text().find("Area ECHO.X created."), std::string::npos) << log.text();
    // Closed while writes to the netmail base still fail, so nothing held can reach it later, and
    // before the failing environment goes away.
    iSession->close();
  }
  EXPECT_EQ(findArea(iCfg.iEchoAreas, "ECHO.X"), nullptr);
  EXPECT_EQ(areasFile().find("ECHO.X"), std::string::npos) << areasFile();
  EXPECT_FALSE(Env::host().exists(iDir / "new/ECHO_X.sqd"));
  EXPECT_TRUE(netmail().empty());

  ASSERT_TRUE(request("+ECHO.X\r").isOk());
  // The plain name without a number shows that the first attempt left nothing in its way.
  EXPECT_EQ(findArea(iCfg.iEchoAreas, "ECHO.X")->iPath, iDir / "new/ECHO_X");
  EXPECT_EQ(netmail().size(), 2u);
}

// Tags from outside: never a file outside NewAreaPath, never an areas file
// that reads back as something else.
TEST_F(ForwardTest, TagsFromOutsideStayInsideNewAreaPathAndOutOfTheAreasFileWhenUnsafe) {
  iCfg.iNewAreaMode = NewAreaMode::kHpfs;
  offer(*iUplink, "up.lst", "../../x\na/b\n.hidden\nx'y\n");
  test::CapturedLog log;
  ASSERT_TRUE(request("+../../x\r+a/b\r+.hidden\r+x'y\r").isOk());
  // A leading dot and each slash become underscores. For ../../x the first dot gives _, the second
  // stays, the slash gives _, two dots stay, the next slash gives _, and x follows: _._.._x.
  for (const char* name : {"_._.._x", "a_b", "_hidden"}) {
    EXPECT_TRUE(Env::host().isFile(iDir / ("new/" + std::string(name) + ".sqd"))) << name;
  }
  EXPECT_FALSE(Env::host().exists(iDir / "x.sqd"));
  EXPECT_EQ(iCfg.iEchoAreas.count(), 3u);
  // Refused for its quote even though the uplink offers it; the asker is only told that the area
  // is unknown.
  EXPECT_EQ(findArea(iCfg.iEchoAreas, "x'y"), nullptr);
  EXPECT_NE(log.text().find("Refused area tag 'x'y' from 2:240/5\n"), std::string::npos) << log.text();
  std::vector<Stored> back = to(kLink, netmail());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].text.find(padded("x'y") + " unknown area.\r"), std::string::npos) << back[0].text;
}

// --- new areas ---

TEST_F(AreaManagerTest, ANewAreaTakesAFreeNameWhateverLiesAtTheOneItsTagGives) {
  // R50.SYSOP becomes R50_SYSOP and is cut to the eight characters R50_SYSO. That name and the
  // numbers 1 to 5 are each taken in a different way, so the first free one is 6. The dangling
  // link counts as taken although its target does not exist, and the extensions count in upper
  // case too.
  Env& env = Env::host();
  const std::string nw = iDir / "new";
  ASSERT_TRUE(env.makeDir(nw));
  test::writeBytes(nw + "/R50_SYSO", "a file");
  ASSERT_EQ(::mkdir((nw + "/R50_SYSO_1").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("nowhere", (nw + "/R50_SYSO_2").c_str()), 0);
  test::writeBytes(nw + "/R50_SYSO_3.SQM", "");
  test::writeBytes(nw + "/R50_SYSO_4.SQI", "");
  // Some area names the next one already.
  addArea(iCfg.iLocalAreas, test::squishArea(iCfg, "LOCAL", AreaKind::LOCAL, nw + "/R50_SYSO_5"));

  Area* a = nullptr;
  ASSERT_TRUE(iManager->createArea(*iLink, "R50.SYSOP", NetAddr(2, 240, 1, 0), &a).isOk());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->iPath, nw + "/R50_SYSO_6");
  Area* b = nullptr;
  ASSERT_TRUE(iManager->createArea(*iLink, "R50.SYSOPS", NetAddr(2, 240, 1, 0), &b).isOk());
  EXPECT_EQ(b->iPath, nw + "/R50_SYSO_7") << "the same eight characters";
  EXPECT_NE(areasFile().find("ECHOAREA R50.SYSOPS "), std::string::npos);
  EXPECT_TRUE(env.isFile(nw + "/R50_SYSO_7.sqd"));
  // The link is untouched: no base was created through it.
  EXPECT_EQ(env.readLink(nw + "/R50_SYSO_2"), "nowhere");

  // An echo tag never names the NETMAIL base.
  iCfg.iNewAreaPath = iDir.path();
  // The NETMAIL area already names this path, so the new area must move on to the first number.
  Area* c = nullptr;
  ASSERT_TRUE(iManager->createArea(*iLink, "netmail", NetAddr(2, 240, 1, 0), &c).isOk());
  EXPECT_EQ(c->iPath, iDir / "netmail_1");
}

TEST_F(AreaManagerTest, AnAreaThatMayNotBeMadeIsNotMadeAndSaysWhy) {
  Area* a = nullptr;
  test::CapturedLog log;
  // A path of two characters counts as not set.
  iCfg.iNewAreaPath = "ab";
  EXPECT_EQ(iManager->createArea(*iLink, "GOOD", NetAddr(2, 240, 1, 0), &a).code(), Status::Code::kInvalid);
  EXPECT_NE(log.take().find("NewAreaPath not definded. unable to create area.\n"), std::string::npos);
  iCfg.iNewAreaPath = iDir / "new";
  // A space, either quote, a control character or no character at all refuses the tag, and the
  // area pointer stays null.
  for (const char* bad : {"x y", "a'b", "a\"b", "", "a\x01"}) {
    EXPECT_EQ(iManager->createArea(*iLink, bad, NetAddr(2, 240, 1, 0), &a).code(), Status::Code::kInvalid) << bad;
    EXPECT_EQ(a, nullptr);
  }
  EXPECT_NE(log.text().find("Refused area tag 'a?' from 2:240/5\n"), std::string::npos) << log.text();
  iCfg.iAreasFileRewritable = false;
  EXPECT_EQ(iManager->createArea(*iLink, "GOOD", NetAddr(2, 240, 1, 0), &a).code(), Status::Code::kInvalid);
  EXPECT_EQ(iCfg.iEchoAreas.count(), 0u);
  // Not even the directory exists, so each refusal came before anything was made on disk.
  EXPECT_FALSE(Env::host().exists(iDir / "new"));
}

}  // namespace
}  // namespace qv
