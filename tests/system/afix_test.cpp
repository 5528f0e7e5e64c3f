// AFIX with the quorvel executable: requests written with qvbase into the
// net areas, answered into NETMAIL with the exact texts, the links in the
// areas file before the request is marked, areas asked of an uplink and
// created, and requests that wait when NETMAIL, its lock or the areas file
// is not to be had.
#include <memory>
#include <string>
#include <vector>

#include "common/basereader.h"
#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"
#include "systest.h"

namespace qv::systest {
namespace {

using test::Stored;

// MAINECHO stands in this main file and not in the areas file, so a change to its links has to add
// a line there. The -p2:240/2 of node 7 is the address that mail to this uplink comes from.
const char kSystem[] =
    "Address 2:240/1\n"
    "Aka 2:240/2\n"
    "outbound out\n"
    "loglevel 2\n"
    "NewAreaPath ./db\n"
    "NETAREA NETMAIL msg/netmail -$\n"
    "NETAREA ALTNET msg/altnet\n"
    "Node 2:240/5 -pwd:SECRET\n"
    "Node 2:240/7 -pwd:UPPASS -p2:240/2\n"
    "AvailList 2:240/7 up.lst\n"
    "ECHOAREA MAINECHO msg/main -$ 2:240/7\n";
// ECHO1 starts without links and ECHO2 with 2:240/5, so that joining the one and leaving the other
// both change the file.
const char kAreas[] =
    "ECHOAREA ECHO1 msg/echo1 -$\n"
    "ECHOAREA ECHO2 msg/echo2 -$ 2:240/5\n";
// The leading \r ends an unfinished last line; after text that already ends in \r it gives an
// empty line.
const char kTear[] = "\r--- Quorbot v0.02 (i386)\r";

// Replies use 20 columns and the list 30: "ECHO1" gets 15 blanks in a reply. A tag as long as the
// width or longer comes back uncut.
std::string padded(const std::string& tag, size_t width = 20) {
  return tag.size() < width ? tag + std::string(width - tag.size(), ' ') : tag;
}

class AfixSystemTest : public SystemTest {
 protected:
  // The base class must set up first, since put() and path() work in its run directory. Tests that
  // need another configuration write QUORVEL.CFG again before they run the program.
  void SetUp() override {
    SystemTest::SetUp();
    put("QUORVEL.CFG", kSystem);
    put("areas.cfg", kAreas);
    put("up.lst", "OFFERED.ECHO   An area the uplink has\n");
    for (const char* d : {"out", "msg"}) ASSERT_TRUE(Env::host().makeDirs(path(d)));
  }

  // A netmail to areafix as an editor writes it, through qvbase.
  void request(const std::string& text, const std::string& base = "msg/netmail", bool msgBase = false,
               const std::string& from = "2:240/5", const std::string& subject = "secret") {
    // The subject carries the password. Its default is in small letters while the node line has
    // SECRET, so every answered request also shows that case does not count. from goes into the
    // shell command unquoted and must stay a plain address. An ASSERT that fails here leaves only
    // this helper, not the test that called it.
    put("req.txt", text);
    std::string cmd = shellQuote(binary("qvbase")) + " post " + shellQuote(path(base));
    if (msgBase) cmd += " --msg";
    cmd += " --from 'Joe Link' --to AreaFix --subject " + shellQuote(subject) + " --orig " + from +
           " --dest 2:240/1 <" + shellQuote(path("req.txt")) + " >/dev/null";
    ASSERT_EQ(Env::host().runCommand(cmd, dir()), 0) << cmd;
  }
  std::vector<Stored> base(const std::string& name, BaseType type = BaseType::kSquish) {
    return test::readBase(path(name), type);
  }
  std::vector<std::string> subjects(const std::string& name, BaseType type = BaseType::kSquish) {
    std::vector<std::string> out;
    for (const Stored& s : base(name, type)) out.push_back(s.header.iSubject);
    return out;
  }
  // Holds for the Squish net area, where a handled request stays with this bit set; the *.MSG area
  // is checked by kAttrReceived instead.
  bool marked(const Stored& s) { return (s.header.iAttr & kAttrScanned) != 0; }
};

TEST_F(AfixSystemTest, ARequestIsAnsweredListFirstAndItsLinksAreInTheAreasFile) {
  request("+ECHO1\n-ECHO2\n%list\n+mainecho\n");
  RunResult r = quorvel({"afix"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::vector<Stored> m = base("msg/netmail");
  // The request, the list and the response, in the order they were written; the indexes below rest
  // on it.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_TRUE(marked(m[0]));
  EXPECT_STREQ(m[1].header.iSubject, "Quorbot List request");
  EXPECT_EQ(m[1].text, "List of Areas:\r\r" + padded("ECHO1", 30) + " [ ] \r" + padded("ECHO2", 30) + " [ ] \r" +
                           padded("MAINECHO", 30) + " [ ] \r" + kTear);
  EXPECT_STREQ(m[2].header.iSubject, "Quorbot response");
  // One line for each command, in the order asked. A tag is repeated as the link typed it, so
  // mainecho stays in small letters here while the list above shows MAINECHO.
  EXPECT_EQ(m[2].text, padded("ECHO1") + " linked.\r" + padded("ECHO2") + " unlinked.\r%LIST  list send.\r" +
                           padded("mainecho") + " linked.\r" + kTear);
  for (const Stored* s : {&m[1], &m[2]}) {
    EXPECT_STREQ(s->header.iFrom, "Quorvel v0.02");
    EXPECT_STREQ(s->header.iTo, "Joe Link");
    EXPECT_EQ(s->header.iOrig, (RawAddr{2, 240, 1, 0}));
    EXPECT_EQ(s->header.iDest, (RawAddr{2, 240, 5, 0}));
    EXPECT_EQ(s->header.iAttr & 0xFFFF, unsigned(kAttrLocal | kAttrKillSent));
    EXPECT_NE(s->control.find("\x01PID: QUORVEL 0.02"), std::string::npos);
  }
  const std::string areas = get("areas.cfg");
  // Links are written short against the area's own address: after -p2:240/1 a plain 5 means
  // 2:240/5.
  EXPECT_NE(areas.find("ECHOAREA ECHO1 msg/echo1 -$ -p2:240/1 5 \n"), std::string::npos) << areas;
  EXPECT_NE(areas.find("ECHOAREA ECHO2 msg/echo2 -$ -p2:240/1 \n"), std::string::npos) << areas;
  // The main file gives this area only link 7; the request added 5, and the whole area now has its
  // line in the areas file.
  EXPECT_NE(areas.find("ECHOAREA MAINECHO msg/main -$ -p2:240/1 5 7 \n"), std::string::npos) << areas;

  // Answered once; the main file's area keeps the links the areas file gives it.
  request("+MAINECHO\n");
  r = quorvel({"afix"});
  m = base("msg/netmail");
  // Three messages from before, the new request and one response. An old request answered again
  // would make it more.
  ASSERT_EQ(m.size(), 5u);
  // Only the areas file names link 5 for MAINECHO, so this answer shows that its line was read and
  // counts over the main file's.
  EXPECT_EQ(m[4].text, padded("MAINECHO") + " already linked.\r" + kTear);
  EXPECT_EQ(subjects("msg/netmail"),
            (std::vector<std::string>{"secret", "Quorbot List request", "Quorbot response", "secret",
                                      "Quorbot response"}));
}

// Uses the scan command, which handles the requests too and reads the uplink's list on the way.
TEST_F(AfixSystemTest, AnAreaAnUplinkOffersIsCreatedAskedForAndStillThereNextRun) {
  request("+offered.echo\n");
  RunResult r = quorvel({"scan"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Scanning availlist up.lst\n"), std::string::npos) << r.out;

  std::vector<Stored> m = base("msg/netmail");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_TRUE(marked(m[0]));
  // To the uplink, from our address towards it, with its password.
  EXPECT_STREQ(m[1].header.iTo, "AreaFix");
  EXPECT_STREQ(m[1].header.iSubject, "UPPASS");
  EXPECT_EQ(m[1].header.iOrig, (RawAddr{2, 240, 2, 0}));
  EXPECT_EQ(m[1].header.iDest, (RawAddr{2, 240, 7, 0}));
  // The uplink is asked with the spelling of its own list, though the link wrote the tag in small
  // letters.
  EXPECT_EQ(m[1].text, std::string("+OFFERED.ECHO") + kTear);
  EXPECT_EQ(m[2].text, padded("offered.echo") + " request forwarded.\r" + kTear);

  // Without NewAreaMode the file name has eight characters at most, with dots turned into
  // underscores: OFFERED.ECHO is cut to OFFERED. and becomes OFFERED_.
  EXPECT_TRUE(exists("db/OFFERED_.sqd"));
  const std::string areas = get("areas.cfg");
  // The new area is linked at once to the one who asked, 5, and to the uplink that feeds it, 7.
  EXPECT_NE(areas.find("ECHOAREA OFFERED.ECHO ./db/OFFERED_ -$ -p2:240/1 -d\"Auto create\" 5 7 \n"),
            std::string::npos)
      << areas;
  EXPECT_NE(get("QUORVEL.LOG").find("Area OFFERED.ECHO created.\n"), std::string::npos);

  // The next run knows it: the link may leave it, the uplink is not asked again.
  request("-OFFERED.ECHO\n+OFFERED.ECHO\n");
  quorvel({"afix"});
  m = base("msg/netmail");
  // Three from the first run, then the request and its response; a second letter to the uplink
  // would make six.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[4].text, padded("OFFERED.ECHO") + " unlinked.\r" + padded("OFFERED.ECHO") + " linked.\r" + kTear);
}

TEST_F(AfixSystemTest, TagsFromOutsideNeverLeaveNewAreaPathNorChangeTheAreasFile) {
  put("QUORVEL.CFG", std::string(kSystem) + "NewAreaMode HPFS\n");
  // The list offers a'b as well, so its refusal below comes from the tag itself and not from an
  // area nobody has.
  put("up.lst", "../../x\na/b\n.hidden\nx y\na'b\n");
  request("+../../x\n+a/b\n+.hidden\n+a'b\n");
  quorvel({"afix"});
  // In this mode inner dots stay, while a leading dot and each slash become underscores: ../../x
  // gives _._.._x.
  for (const char* f : {"db/_._.._x.sqd", "db/a_b.sqd", "db/_hidden.sqd"}) EXPECT_TRUE(exists(f)) << f;
  // Taken as it stands, ./db/../../x would climb out of db and then out of the run directory.
  EXPECT_FALSE(Env::host().exists(root() + "/x.sqd"));
  EXPECT_FALSE(exists("x.sqd"));
  const std::string areas = get("areas.cfg");
  EXPECT_EQ(areas.find("a'b"), std::string::npos) << areas;
  std::vector<Stored> m = base("msg/netmail");
  ASSERT_FALSE(m.empty());
  EXPECT_NE(m.back().text.find(padded("a'b") + " unknown area.\r"), std::string::npos) << m.back().text;
  EXPECT_NE(get("QUORVEL.LOG").find("Refused area tag 'a'b' from 2:240/5\n"), std::string::npos);

  // What was written reads back as the same areas.
  request("%list\n");
  quorvel({"afix"});
  // The list is written before the response, which makes it the last message but one.
  const std::string list = base("msg/netmail")[base("msg/netmail").size() - 2].text;
  // The blank after each tag is the list's padding; it keeps a tag from matching as the start of a
  // longer one.
  for (const char* tag : {"../../x ", "a/b ", ".hidden "}) EXPECT_NE(list.find(tag), std::string::npos) << list;
  EXPECT_EQ(get("areas.cfg"), areas);
}

TEST_F(AfixSystemTest, RequestsInAMsgNetAreaAreHandledOnce) {
  request("+ECHO1\n", "msg/altnet", true);
  quorvel({"afix"});
  // Had the first run left the request unmarked, this one would answer it again and NETMAIL would
  // hold two messages.
  quorvel({"afix"});
  std::vector<Stored> alt = base("msg/altnet", BaseType::kMsg);
  ASSERT_EQ(alt.size(), 1u);
  EXPECT_EQ(alt[0].header.iAttr & kAttrReceived, kAttrReceived);
  std::vector<Stored> m = base("msg/netmail");
  // The answer goes to NETMAIL even though the request came in through ALTNET, which still holds
  // just its one message.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].text, padded("ECHO1") + " linked.\r" + kTear);
}

// This test holds the lock as an editor would while AFIX runs.
TEST_F(AfixSystemTest, ARequestInALockedBaseWaitsForTheNextRun) {
  request("+ECHO1\n");
  {
    std::unique_ptr<MsgArea> editor;
    ASSERT_TRUE(openBase(path("msg/netmail"), BaseOpenMode::kExisting, BaseType::kSquish, 0, &editor).isOk());
    ASSERT_TRUE(editor->lock());
    // Runs while the lock is held and must leave the request both unanswered and unmarked. The
    // lock is given back and the base closed before the test reads it or starts the next run.
    quorvel({"afix"});
    editor->unlock();
  }
  EXPECT_NE(get("QUORVEL.LOG").find("  Unable to lock NETMAIL\n"), std::string::npos) << get("QUORVEL.LOG");
  std::vector<Stored> m = base("msg/netmail");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FALSE(marked(m[0]));
  quorvel({"afix"});
  m = base("msg/netmail");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(marked(m[0]));
}

TEST_F(AfixSystemTest, WithoutNetmailOrARewritableAreasFileNoRequestIsConsumed) {
  // Both cases give node 5 -kq, under which a handled request is deleted, so finding it still
  // there and unmarked proves that it waits. line is the log text expected and also picks the case
  // whose areas file is spoiled.
  const struct {
    const char* what;
    std::string config;
    std::string line;
  } cases[] = {
      {"no NETMAIL", "Address 2:240/1\nNETAREA OTHER msg/netmail -$\nNode 2:240/5 -pwd:SECRET -kq\n",
       "NETMAIL area not found."},
      {"an areas file that is no text file",
       std::string(kSystem) + "Node 2:240/5 -kq\n", "Areas file 'areas.cfg' cannot be rewritten, requests wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("QUORVEL.CFG", c.config);
    // The length 4 is needed, since a string built from the bare literal would end at the NUL and
    // the file would remain plain text.
    put("areas.cfg", std::string(kAreas) + (c.line.find("Areas") == 0 ? std::string("x\0y\n", 4) : ""));
    Env::host().removeTree(path("msg/netmail.sqd"));
    // The second round must not find the request of the first, or the count of one below would
    // fail.
    Env::host().remove(path("msg/netmail.sqd"));
    Env::host().remove(path("msg/netmail.sqi"));
    request("+ECHO1\n-ECHO2\n");
    Env::host().remove(path("QUORVEL.LOG"));
    quorvel({"afix"});
    std::vector<Stored> m = base("msg/netmail");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_FALSE(marked(m[0]));
    const std::string log = get("QUORVEL.LOG");
    EXPECT_NE(log.find("  " + c.line + "\n"), std::string::npos) << log;
    // A request that waits must not have taken effect either, so link 5 may not appear on ECHO1's
    // line.
    EXPECT_EQ(get("areas.cfg").find("ECHO1 msg/echo1 -$ -p2:240/1 5"), std::string::npos);
  }
}

// --- areas created by the toss ---

TEST_F(AfixSystemTest, TheTossCreatesAreasForACreatingLinkAndKeepsTagsFromOutsideInTheirPlace) {
  put("QUORVEL.CFG", std::string(kSystem) +
                         "secinbound secin\nPacketPause 0\nBADAREA BAD msg/bad -$\nNode 2:240/5 -create\n");
  ASSERT_TRUE(Env::host().makeDirs(path("secin")));
  auto generate = [&](const std::string& first) {
    // Six messages over six tags give each area one message per call. They are addressed to
    // 2:240/2, which is why the new lines below carry -p2:240/2 and not the main address.
    RunResult r = runProgram(binary("qvgen"),
                             {"--from", "2:240/5", "--to", "2:240/2", "--password", "SECRET", "--messages", "6",
                              "--areas", "NEW.AREA,../../x,a/b,.hidden,x y,a'b", "--first", first, path("secin")},
                             dir(), root());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  generate("a1");
  ASSERT_EQ(quorvel({"toss"}).exitCode, 0);
  const std::string areas = get("areas.cfg");
  // Here the short names apply, so every dot and slash becomes an underscore: ../../x turns into
  // six underscores and an x. Only the sender, 5, is linked.
  for (const char* line : {"ECHOAREA NEW.AREA ./db/NEW_AREA -$ -p2:240/2 -d\"Auto create\" 5 \n",
                           "ECHOAREA ../../x ./db/______x -$ -p2:240/2 -d\"Auto create\" 5 \n",
                           "ECHOAREA a/b ./db/a_b -$ -p2:240/2 -d\"Auto create\" 5 \n",
                           "ECHOAREA .hidden ./db/_hidden -$ -p2:240/2 -d\"Auto create\" 5 \n"})
    EXPECT_NE(areas.find(line), std::string::npos) << line << areas;
  EXPECT_EQ(areas.find("a'b"), std::string::npos) << areas;
  EXPECT_EQ(areas.find("x y"), std::string::npos) << areas;
  for (const char* b : {"db/NEW_AREA", "db/______x", "db/a_b", "db/_hidden"}) EXPECT_EQ(base(b).size(), 1u) << b;
  // The messages for x y and a'b, whose tags are refused, are kept in the bad area and not lost.
  EXPECT_EQ(base("msg/bad").size(), 2u);
  EXPECT_FALSE(Env::host().exists(root() + "/x.sqd"));
  const std::string log = get("QUORVEL.LOG");
  EXPECT_NE(log.find("Refused area tag 'x y' from 2:240/5\n"), std::string::npos) << log;
  EXPECT_NE(log.find("2:240/5 not allowed to create new area.\n"), std::string::npos) << log;

  // The next toss finds them: nothing new is made.
  generate("b1");
  ASSERT_EQ(quorvel({"toss"}).exitCode, 0);
  EXPECT_EQ(get("areas.cfg"), areas);
  // One message from each toss: the second went into the base that the first had made.
  for (const char* b : {"db/NEW_AREA", "db/______x", "db/a_b", "db/_hidden"}) EXPECT_EQ(base(b).size(), 2u) << b;
  EXPECT_FALSE(exists("db/NEW_AREA_1.sqd"));
}

}  // namespace
}  // namespace qv::systest
