// The area-manager pick-up: which messages are requests, a request handled
// once (scanned bit, or Received in a *.MSG base) or deleted, the walk
// through the very area the replies go into, and requests that wait
// because NETMAIL, its lock or the areas file is not to be had.
#include <gtest/gtest.h>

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
#include "common/standinenv.h"
#include "common/tempdir.h"
#include "common/testsystem.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/openbase.h"
#include "platform/env.h"
#include "scan/pickup.h"

namespace qv {
namespace {

using test::Stored;

// A reply's text ends with this. The leading \r counts in the comparisons: the answer line before
// it has its own \r, which leaves an empty line above the tear line.
const char kTear[] = "\r--- Quorbot v0.02 (i386)\r";

// The defaults make a valid request, so a case names just the field that spoils it. The subject
// differs in case from the password SetUp() gives the link, so each request handled also proves
// that the match ignores case.
struct Netmail {
  const char* to = "AreaFix";
  const char* subject = "sEcReT";
  RawAddr orig{2, 240, 5, 0};
  RawAddr dest{2, 240, 1, 0};
  uint32_t attr = 0;
  std::string text = "+ECHO1\r";
};

class PickUpTest : public ::testing::Test {
 protected:
  // 2:240/5 is the link whose requests are answered; 2:240/6 has no password, so an empty subject
  // must not pass for a match. The area pointers are taken before std::move hands the areas over
  // and stay good, as the objects themselves do not move.
  void SetUp() override {
    ASSERT_FALSE(iDir.path().empty());
    ASSERT_TRUE(test::setUpSystem(iCfg, iDir));
    iCfg.iAreasCfg = iDir / "areas.cfg";
    iCfg.iAreasFileRewritable = true;
    iNet = &net("NETMAIL", "netmail");
    findOrCreateNode(iCfg.iLinks, NetAddr(2, 240, 5, 0)).setAreaFixPassword("Secret");
    findOrCreateNode(iCfg.iLinks, NetAddr(2, 240, 6, 0));  // no password
    auto a = test::squishArea(iCfg, "ECHO1", AreaKind::ECHO, iDir / "echo1");
    iEcho = a.get();
    addArea(iCfg.iEchoAreas, std::move(a));
  }

  Area& net(const std::string& tag, const std::string& file, BaseType type = BaseType::kSquish) {
    auto a = test::squishArea(iCfg, tag, AreaKind::NET, iDir / file);
    a->iBaseType = type;
    Area* p = a.get();
    addArea(iCfg.iNetAreas, std::move(a));
    return *p;
  }
  // An ASSERT that fails here ends this helper, not the test that called it.
  void post(const Area& a, const Netmail& m) {
    std::unique_ptr<MsgArea> base;
    ASSERT_TRUE(openBase(a.iPath, BaseOpenMode::kCreateIfMissing, a.iBaseType, 0, &base).isOk());
    ASSERT_TRUE(base->lock());
    MsgHeader h;
    h.setFrom("Joe");
    h.setTo(m.to);
    h.setSubject(m.subject);
    h.iOrig = m.orig;
    h.iDest = m.dest;
    h.iAttr = m.attr;
    std::unique_ptr<MsgHandle> msg;
    ASSERT_TRUE(base->openMessage(MsgOpenMode::kCreate, 0, &msg).isOk());
    ASSERT_TRUE(msg->write(false, &h, m.text.data(), uint32_t(m.text.size()), uint32_t(m.text.size()), 0, ""));
    ASSERT_TRUE(msg->close());
    base->unlock();
    base->close();
  }
  // One AFIX over every net area, as the command runs it.
  PickUpTally afix() {
    // Session, writer and manager are built anew in each call, so a second afix() stands for a
    // second run of the program: it carries over nothing but iCfg and what the bases hold.
    WriteSession session(iCfg);
    AreaWriter writer(iCfg, session);
    AreaManager manager(iCfg, writer);
    RequestPickUp pickUp(iCfg, session, manager);
    for (AreaListIterator it(iCfg.iNetAreas); it.valid(); it.next()) pickUp.pickUpRequests(*it.current());
    session.close();
    return pickUp.tally();
  }
  std::vector<Stored> stored(const Area& a) { return test::readBase(a.iPath, a.iBaseType); }
  // Subjects of the messages of an area, in order.
  std::vector<std::string> subjects(const Area& a) {
    std::vector<std::string> out;
    for (const Stored& s : stored(a)) out.push_back(s.header.iSubject);
    return out;
  }

  test::TempDir iDir{"qv-pickup"};
  SystemConfig iCfg;
  Area* iNet = nullptr;
  Area* iEcho = nullptr;
};

TEST_F(PickUpTest, OnlyRequestsAreHandledAndEachOnce) {
  const struct {
    const char* what;
    Netmail m;
    bool request;
  } cases[] = {
      {"a request", {}, true},
      {"zone left out by the editor", {.orig = {0, 240, 5, 0}, .dest = {0, 240, 1, 0}}, true},
      {"to someone else", {.to = "Sysop"}, false},
      {"wrong password", {.subject = "guess"}, false},
      {"a point of the link", {.orig = {2, 240, 5, 1}}, false},
      {"a link without password", {.subject = "", .orig = {2, 240, 6, 0}}, false},
      {"for another system", {.dest = {2, 240, 9, 0}}, false},
      {"sent already", {.attr = kAttrSent}, false},
      {"scanned already", {.attr = kAttrScanned}, false},
  };
  for (const auto& c : cases) post(*iNet, c.m);
  PickUpTally t = afix();
  EXPECT_EQ(t.iHandled, 2u);
  EXPECT_EQ(t.iWaiting, 0u);
  std::vector<Stored> m = stored(*iNet);
  // Nine cases and two replies make 11: each request handled appends one reply, a message refused
  // gets none, and nothing is deleted.
  ASSERT_EQ(m.size(), std::size(cases) + 2);
  // The last case has the scanned bit from the start, hence the second half of the condition. The
  // others that are no requests must come out without it.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ((m[i].header.iAttr & kAttrScanned) != 0, cases[i].request || (cases[i].m.attr & kAttrScanned))
        << cases[i].what;
  // The second reply says already linked because the address without a zone was taken for the same
  // link, 2:240/5, that the first request had just linked.
  EXPECT_EQ(m[std::size(cases)].text, std::string("ECHO1                linked.\r") + kTear);
  EXPECT_EQ(m.back().text, std::string("ECHO1                already linked.\r") + kTear);
  EXPECT_TRUE(isLinked(*iEcho, NetAddr(2, 240, 5, 0)));

  // The replies lie in the same area, so the second run meets them too and must not answer them.
  EXPECT_EQ(afix().iHandled, 0u);
  EXPECT_EQ(stored(*iNet).size(), std::size(cases) + 2);
}

// Deleting by the request's own number: the replies appended meanwhile are
// the area's current message, and every request is reached.
TEST_F(PickUpTest, RequestsOfADeletingLinkGoAndTheirRepliesStay) {
  findNode(iCfg.iLinks, NetAddr(2, 240, 5, 0))->iDeleteRequests = true;
  for (BaseType type : {BaseType::kSquish, BaseType::kMsg}) {
    SCOPED_TRACE(type == BaseType::kMsg ? "*.MSG" : "Squish");
    iNet->iBaseType = type;
    iNet->iPath = iDir / (type == BaseType::kMsg ? "msgnet" : "netmail");
    post(*iNet, {.subject = "other"});
    for (const char* text : {"+ECHO1\r", "-ECHO1\r", "+ECHO1\r"}) post(*iNet, {.text = text});
    post(*iNet, {.to = "Sysop"});
    // The last request of the Squish pass leaves the link linked; without this the first answer of
    // the *.MSG pass would be already linked.
    removeLink(*iEcho, NetAddr(2, 240, 5, 0));
    PickUpTally t = afix();
    EXPECT_EQ(t.iHandled, 3u);
    EXPECT_EQ(t.iDeleted, 3u);
    // Five messages were posted; three requests go and three replies come, which makes five again.
    // The sEcReT left is the one to Sysop, no request in spite of its password.
    EXPECT_EQ(subjects(*iNet), (std::vector<std::string>{"other", "sEcReT", "Quorbot response", "Quorbot response",
                                                         "Quorbot response"}));
    std::vector<Stored> m = stored(*iNet);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[1].header.iTo, std::string("Sysop"));
    // Cut after the answer: 5 characters of tag, 16 spaces and the 7 of "linked." make 28, and
    // "unlinked." makes 30.
    EXPECT_EQ(m[2].text.substr(0, 28), "ECHO1                linked.");
    EXPECT_EQ(m[3].text.substr(0, 30), "ECHO1                unlinked.");
    EXPECT_EQ(m[4].text.substr(0, 28), "ECHO1                linked.");
  }
}

TEST_F(PickUpTest, RequestsInAMsgBaseAreHandledOnce) {
  Area& dir = net("ALTNET", "altnet", BaseType::kMsg);
  post(dir, {});
  ASSERT_EQ(afix().iHandled, 1u);
  std::vector<Stored> m = stored(dir);
  // The reply went to NETMAIL and not into the area that held the request.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].header.iAttr & kAttrReceived, kAttrReceived);
  EXPECT_EQ(afix().iHandled, 0u);
  EXPECT_EQ(stored(*iNet).size(), 1u) << "one reply";
}

TEST_F(PickUpTest, WithoutWhatAnAnswerNeedsEveryRequestWaitsAndTheCommandSaysWhyOnce) {
  Area& other = net("OTHER", "other");
  post(*iNet, {});
  post(other, {});
  post(other, {});
  const struct {
    const char* what;
    // mend undoes spoil right after the run. A renamed NETMAIL is still among the net areas and
    // still walked, so its own request counts as waiting too: 1 + 2 = 3.
    std::function<void()> spoil, mend;
    const char* line;
  } cases[] = {
      {"no NETMAIL", [&] { iNet->iTag = "NETMAIL2"; }, [&] { iNet->iTag = "NETMAIL"; }, "NETMAIL area not found.\n"},
      {"an areas file that cannot be rewritten", [&] { iCfg.iAreasFileRewritable = false; },
       [&] { iCfg.iAreasFileRewritable = true; },
       "Areas file '%s' cannot be rewritten, requests wait\n"},
  };
  for (const auto& c : cases) {
    c.spoil();
    test::CapturedLog log;
    PickUpTally t = afix();
    c.mend();
    EXPECT_EQ(t.iHandled, 0u) << c.what;
    EXPECT_EQ(t.iWaiting, 3u) << c.what;
    std::string line = c.line;
    if (size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, iCfg.iAreasCfg);
    // The whole log is compared, so a line per area or per request would fail here.
    EXPECT_EQ(log.text(), line) << c.what;
    EXPECT_FALSE(isLinked(*iEcho, NetAddr(2, 240, 5, 0)));
    for (const Area* a : {iNet, &other})
      for (const Stored& s : stored(*a)) EXPECT_EQ(s.header.iAttr & kAttrScanned, 0u) << c.what;
  }
  EXPECT_EQ(afix().iHandled, 3u);
}

TEST_F(PickUpTest, ALockedNetmailOrAReplyThatCannotBeStoredLeavesTheRequestUnmarked) {
  post(*iNet, {});
  {
    test::StandInEnv clock;
    test::FailEnv busy(clock);
    busy.add(test::squishLocksHeld());
    ScopedEnv use(busy);
    test::CapturedLog log;
    EXPECT_EQ(afix().iHandled, 0u);
    EXPECT_EQ(log.text(), "Unable to lock NETMAIL\n");
  }
  {
    test::FailEnv full;
    full.add({.kinds = test::CallKind::kWrite, .times = test::Fault::kOnward, .error = ENOSPC});
    ScopedEnv use(full);
    test::CapturedLog log;
    EXPECT_EQ(afix().iWaiting, 1u);
    EXPECT_NE(log.text().find("Request 1 of area NETMAIL not answered, it waits for the next run"),
              std::string::npos)
        << log.text();
  }
  // One message means that the failed reply left nothing behind, and without the scanned bit the
  // last run can still answer the request.
  std::vector<Stored> m = stored(*iNet);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].header.iAttr & kAttrScanned, 0u);
  EXPECT_EQ(afix().iHandled, 1u);
}

}  // namespace
}  // namespace qv
