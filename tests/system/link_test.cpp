// LINK with the quorvel executable: reply chains of messages written into
// the bases through the library, linked both ways and left alone the
// second time; with LinkOnTheFly the reply-index file it writes links a
// reply tossed later.
#include <memory>
#include <string>
#include <vector>

#include "area/replyindex.h"
#include "common/basereader.h"
#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"
#include "systest.h"

namespace qv::systest {
namespace {

using test::Stored;

std::string msgid(const std::string& v) { return "\x01MSGID: " + v; }
std::string reply(const std::string& v) { return "\x01REPLY: " + v; }

class LinkSystemTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    for (const char* d : {"in", "secin", "out", "out.sq", "msg"}) ASSERT_TRUE(Env::host().makeDirs(path(d)));
  }

  // Messages with these control lines, written as an editor writes them.
  void post(const std::string& base, const std::vector<std::string>& controls, BaseType type = BaseType::kSquish) {
    std::unique_ptr<MsgArea> area;
    ASSERT_TRUE(openBase(path(base), BaseOpenMode::kCreateIfMissing, type, kEchoArea, &area).isOk());
    ASSERT_TRUE(area->lock());
    for (const std::string& control : controls) {
      MsgHeader h;
      h.setFrom("Sysop");
      h.setTo("All");
      h.setSubject("Linked");
      const std::string text = "A text\r";
      std::unique_ptr<MsgHandle> m;
      ASSERT_TRUE(area->openMessage(MsgOpenMode::kCreate, 0, &m).isOk());
      ASSERT_TRUE(m->write(false, &h, text.data(), uint32_t(text.size()), uint32_t(text.size()),
                           uint32_t(control.size()), control.data()));
      ASSERT_TRUE(m->close());
    }
    area->unlock();
    area->close();
  }
  std::vector<Stored> base(const std::string& name) { return test::readBase(path(name)); }
  std::string files(const std::string& name) { return get(name + ".sqd") + "|" + get(name + ".sqi"); }
  void generate(const std::string& where, const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back(path(where));
    RunResult r = runProgram(binary("qvgen"), all, dir(), root());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
};

TEST_F(LinkSystemTest, RepliesAreLinkedBothWaysAndASecondLinkWritesNothing) {
  put("QUORVEL.CFG", std::string(kScanSystem));
  // Out of tag order on purpose: LINK goes by tag.
  put("areas.cfg",
      "ECHOAREA ZED msg/zed -$ 2:240/6\n"
      "ECHOAREA FIDO msg/fido -$ 2:240/6\n");
  post("msg/fido", {msgid("2:240/6 0000000a"), msgid("2:240/6 0000000b") + reply("2:240/6 0000000a"),
                    reply("2:240/6 0000000a")});
  post("msg/zed", {msgid("2:240/6 0000000c")});

  RunResult r = quorvel({"link"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string fidoOut =
      "Linking area: FIDO\n\rReading Msg 00001\n\rLinking Msg 00001\n"
      "\rWriting Msg 00001\rWriting Msg 00002\rWriting Msg 00003\nFlushing \n";
  const std::string zedOut = "Linking area: ZED\n\rReading Msg 00001\n\rLinking Msg 00001\n\nFlushing \n";
  EXPECT_NE(r.out.find(fidoOut + zedOut), std::string::npos) << r.out;

  std::vector<Stored> s = base("msg/fido");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].header.iReplyTo, 0u);
  EXPECT_EQ(s[0].header.iReplies[0], s[1].header.iUmsgId);
  EXPECT_EQ(s[0].header.iReplies[1], s[2].header.iUmsgId);
  EXPECT_EQ(s[0].header.iReplies[2], 0u);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(s[i].header.iReplyTo, s[0].header.iUmsgId) << i;
    EXPECT_EQ(s[i].header.iReplies[0], 0u) << i;
  }
  EXPECT_EQ(s[1].text, "A text\r");
  EXPECT_FALSE(exists("msg/fido.SQM")) << "without LinkOnTheFly no index is written";

  const std::string fido = files("msg/fido"), zed = files("msg/zed");
  r = quorvel({"LINK"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("Writing"), std::string::npos) << r.out;
  EXPECT_EQ(files("msg/fido"), fido);
  EXPECT_EQ(files("msg/zed"), zed);
  EXPECT_EQ(Env::host().runCommand(shellQuote(binary("qvbase")) + " check " + shellQuote(path("msg/fido")) +
                                   " >/dev/null"),
            0);
}

TEST_F(LinkSystemTest, WithLinkOnTheFlyAReplyTossedLaterFindsItsParentThroughTheIndexFile) {
  put("QUORVEL.CFG", std::string(kTossSystem));
  put("areas.cfg",
      "ECHOAREA FIDO msg/fido -$ 2:240/5\n"
      "ECHOAREA PLAIN msg/plain -$ 2:240/5\n");
  // The parents, as the generator numbers them: FIDO's first, PLAIN's second.
  post("msg/fido", {msgid("2:240/5 00000001")});
  RunResult r = quorvel({"link"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Linking area: FIDO\n"), std::string::npos) << r.out;
  EXPECT_TRUE(exists("msg/fido.SQM"));
  EXPECT_EQ(get("msg/fido.SQM").size(), kReplyRecordSize);
  // PLAIN gets its parent only after the LINK, which found it empty.
  EXPECT_EQ(get("msg/plain.SQM"), "");
  post("msg/plain", {msgid("2:240/5 00000002")});

  // Two packets; the second holds a reply in each area to the first's
  // messages. Only the second is tossed.
  generate("secin", {"--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--packets", "2",
                     "--messages", "2", "--areas", "FIDO,PLAIN", "--replies", "--first", "a1"});
  ASSERT_TRUE(Env::host().remove(path("secin/000000a1.pkt")));
  r = quorvel({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::vector<Stored> fido = base("msg/fido");
  ASSERT_EQ(fido.size(), 2u);
  EXPECT_EQ(fido[1].header.iReplyTo, fido[0].header.iUmsgId);
  EXPECT_EQ(fido[0].header.iReplies[0], fido[1].header.iUmsgId);
  std::vector<Stored> plain = base("msg/plain");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1].header.iReplyTo, 0u) << "the index file did not name its parent";

  // A LINK afterwards links PLAIN too and leaves FIDO as it is.
  const std::string before = files("msg/fido");
  r = quorvel({"link"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(files("msg/fido"), before);
  plain = base("msg/plain");
  EXPECT_EQ(plain[1].header.iReplyTo, plain[0].header.iUmsgId);
  EXPECT_EQ(plain[0].header.iReplies[0], plain[1].header.iUmsgId);
  EXPECT_EQ(get("msg/plain.SQM").size(), 2 * kReplyRecordSize);
}

}  // namespace
}  // namespace qv::systest
