// What a PACK killed during a hand-over left in a node's outbound is taken
// up under that node's busy flag: what the flow file lists stays, what it
// does not list goes (a bundle) or comes back (a bare packet).
#include <map>
#include <string>

#include "outbound/outbtest.h"
#include "packet/pktbuild.h"

namespace qv {
namespace {

using test::addr;
using test::fileText;
using test::PackEnv;

class InterruptedPackTest : public test::OutboundTest {
 public:
  void SetUp() override {
    OutboundTest::SetUp();
    link("2:240/5", "SECRET");
  }
  std::string packetBytes() const {
    return test::packetHeaderBytes(addr("2:240/1"), addr("2:240/5")) + std::string(2, '\0');
  }
  std::string note() const { return work("/6955b900.OUT.handover"); }
};

TEST_F(InterruptedPackTest, ABundleIsKeptWhenListedAndRemovedWhenNot) {
  const std::string bundle = out("/00f00005.th0");
  const std::string renamed = work("/6955b900.PKT");
  const std::string flow = out("/00f00005.flo");
  struct Case {
    const char* what;
    bool listed;
    bool bundleKept;
  } cases[] = {
      {"listed: whole, and the mailer may be sending it", true, true},
      {"not listed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDirs();
    PackEnv env;
    ScopedEnv scoped(env);
    ASSERT_TRUE(writeFileAtomically(renamed, packetBytes()));
    ASSERT_TRUE(writeFileAtomically(bundle, "a bundle"));
    ASSERT_TRUE(writeFileAtomically(note(), "bundle\n" + renamed + "\n" + bundle + "\n2:240/5\n"));
    if (c.listed) {
      ASSERT_TRUE(writeFileAtomically(flow, "^" + bundle + "\n"));
    }
    Outbound o(iCfg);
    o.reloadPacketRegistry();
    EXPECT_FALSE(Env::host().exists(note()));
    EXPECT_FALSE(Env::host().exists(renamed));
    EXPECT_FALSE(Env::host().exists(out("/00f00005.bsy")));
    EXPECT_EQ(Env::host().exists(bundle), c.bundleKept);
    // Its packet goes when the bundle stays; else it waits to be bundled again.
    EXPECT_EQ(Env::host().exists(work("/6955b900.OUT")), !c.bundleKept);
    EXPECT_EQ(fileText(flow), c.listed ? "^" + bundle + "\n" : "<missing>");
    std::string log = logText();
    const std::string said = c.bundleKept ? "Bundle " + bundle + " of an interrupted PACK is listed, kept; its packet " +
                                                renamed + " removed"
                                          : "Bundle " + bundle + " of an interrupted PACK removed";
    EXPECT_NE(log.find(said), std::string::npos) << log;
  }
}

TEST_F(InterruptedPackTest, ABarePacketIsKeptWhenListedAndMovedBackWhenNot) {
  const std::string moved = out("/6955b900.pkt");
  const std::string flow = out("/00f00005.flo");
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed" : "not listed");
    freshDirs();
    PackEnv env;
    ScopedEnv scoped(env);
    ASSERT_TRUE(writeFileAtomically(moved, packetBytes()));
    ASSERT_TRUE(writeFileAtomically(note(), "bare\n" + moved + "\n2:240/5\n"));
    if (listed) {
      ASSERT_TRUE(writeFileAtomically(flow, "^" + moved + "\n"));
    }
    Outbound o(iCfg);
    o.reloadPacketRegistry();
    EXPECT_FALSE(Env::host().exists(note()));
    EXPECT_EQ(Env::host().exists(moved), listed);
    EXPECT_EQ(Env::host().exists(work("/6955b900.OUT")), !listed);
    EXPECT_FALSE(Env::host().exists(out("/00f00005.bsy")));
  }
}

// While the node's flag is another program's, nothing of its outbound is
// touched: the note and the renamed packet wait for the next PACK.
TEST_F(InterruptedPackTest, NothingIsTouchedWhileTheNodeIsBusy) {
  const std::string bundle = out("/00f00005.th0");
  const std::string renamed = work("/6955b900.PKT");
  PackEnv env;
  ScopedEnv scoped(env);
  ASSERT_TRUE(writeFileAtomically(renamed, packetBytes()));
  ASSERT_TRUE(writeFileAtomically(bundle, "a bundle"));
  ASSERT_TRUE(writeFileAtomically(note(), "bundle\n" + renamed + "\n" + bundle + "\n2:240/5\n"));
  ASSERT_TRUE(Env::host().createExclusive(out("/00f00005.bsy"), "1\n"));  // a mailer's session
  {
    Outbound o(iCfg);
    o.reloadPacketRegistry();
  }
  EXPECT_TRUE(Env::host().exists(note()));
  EXPECT_TRUE(Env::host().exists(renamed));
  EXPECT_EQ(fileText(bundle), "a bundle");
  EXPECT_NE(logText().find("2:240/5 is busy, what an interrupted PACK left waits for the next PACK"),
            std::string::npos)
      << logText();

  ASSERT_TRUE(Env::host().remove(out("/00f00005.bsy")));
  Outbound o(iCfg);
  o.reloadPacketRegistry();
  EXPECT_FALSE(Env::host().exists(note()));
  EXPECT_FALSE(Env::host().exists(bundle));
  EXPECT_TRUE(Env::host().exists(work("/6955b900.OUT")));
}

}  // namespace
}  // namespace qv
