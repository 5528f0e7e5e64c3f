// Packet tossing: the decision for every message with its log lines, the
// password rules, damaged and unreadable packets, and the rest packet that
// keeps what a failure that may pass left untossed.
#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/faultenv.h"
#include "common/standinenv.h"
#include "common/watchenv.h"
#include "msgbase/openbase.h"
#include "tosstest.h"

namespace qv::test {
namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, since it would match at every
  // position and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The links cover the password rules: 2:240/5 has a plain password, 2:240/6 has none but may
// create areas, 2:240/7 has one that is not checked, and 2:240/8 has one of 13 characters. 2:240/9
// gets no link() on purpose: it is a stranger to the configuration, although FIDO lists it.
class DecisionTest : public TossTest {
 protected:
  void SetUp() override {
    TossTest::SetUp();
    link("2:240/5", "SECRET");
    link("2:240/6").iMayCreateAreas = true;
    link("2:240/7", "X").iPacketPasswordCheck = false;
    // A packet header has room for 8 password characters, so this link can send no more than
    // LONGPASS. The table below expects that part to be refused, not accepted as a match.
    link("2:240/8", "LONGPASSWORD9");
    echo("FIDO", {"2:240/5", "2:240/6", "2:240/7", "2:240/8", "2:240/9"});
    echo("LOCAL", {"2:240/6"});
  }
};

// Each case starts from empty bases and its own choice of netmail area, bad area and NewAreaPath,
// then tosses a packet with a single message. Since the complete log is compared, a changed,
// missing or extra line fails the case.
TEST_F(DecisionTest, EveryBranchPlacesTheMessageAndSaysWhy) {
  struct Case {
    const char* name;
    const char* orig;
    const char* dest;
    const char* password;
    PktMsg msg;
    // Whether the netmail area and the bad area are configured for this case; without them the
    // message falls through to the next choice or finds no place at all.
    bool withNetmail, withBad;
    const char* newAreaPath;
    PacketResult result;
    const char* storedIn;  // the base that holds the message afterwards, "" for none
    std::string log;       // after the "Tossing packet" line; %P is the packet's path
  };
  // The attributes are given as the sender would set them. Of 0x0381 the log shows 01, so 0x0080,
  // 0x0100 and 0x0200 are cleared before the line is written, while 0x1001 keeps both its bits and
  // is logged with four digits.
  auto echoTo = [](const char* tag, uint16_t attr = 0) {
    PktMsg m = echoMsg(tag, "Body");
    m.attr = attr;
    return m;
  };
  const std::string mail = "Mail for Area 'FIDO' (Attr: 00)\n";
  const std::string done = "1 messages.\n";
  // The passwords in the rows show how they are compared: "secret" passes for SECRET, so case does
  // not matter, but "SECRETS" does not, so a matching beginning is not enough. A message that no
  // area takes gives kGarbled, and its packet still logs the message count; a wrong password ends
  // the packet before any "Mail for Area" line.
  std::vector<Case> cases = {
      {"known area from its link", "2:240/5", "2:240/1", "secret", echoTo("FIDO"), true, true, "", PacketResult::kTossed,
       "FIDO", mail + done},
      {"tag in another case", "2:240/5", "2:240/1", "SECRET", echoTo("fido"), true, true, "", PacketResult::kTossed,
       "FIDO", "Mail for Area 'fido' (Attr: 00)\n" + done},
      {"tag with spaces around it", "2:240/5", "2:240/1", "SECRET", echoTo(" FIDO "), true, true, "",
       PacketResult::kTossed, "FIDO", "Mail for Area ' FIDO ' (Attr: 00)\n" + done},
      {"tossed attributes are cleared", "2:240/5", "2:240/1", "SECRET", echoTo("FIDO", 0x0381), true, true, "",
       PacketResult::kTossed, "FIDO", "Mail for Area 'FIDO' (Attr: 01)\n" + done},
      {"attributes of more than two hex digits", "2:240/5", "2:240/1", "SECRET", echoTo("FIDO", 0x1001), true, true,
       "", PacketResult::kTossed, "FIDO", "Mail for Area 'FIDO' (Attr: 1001)\n" + done},
      {"netmail", "2:240/5", "2:240/1", "SECRET", netMsg("Body"), true, true, "", PacketResult::kTossed, "NETMAIL",
       "Mail for Area '' (Attr: 00)\nNetMail (Attr: 00)\n" + done},
      {"echomail for another system is netmail", "2:240/5", "2:240/2", "SECRET", echoTo("FIDO"), true, true, "",
       PacketResult::kTossed, "NETMAIL", mail + "NetMail (Attr: 00)\n" + done},
      {"no NETMAIL area", "2:240/5", "2:240/1", "SECRET", netMsg("Body"), false, true, "", PacketResult::kTossed, "BAD",
       "Mail for Area '' (Attr: 00)\nNetMail (Attr: 00)\nNETMAIL area not found.\n" + done},
      {"no NETMAIL and no bad area", "2:240/5", "2:240/1", "SECRET", netMsg("Body"), false, false, "",
       PacketResult::kGarbled, "",
       "Mail for Area '' (Attr: 00)\nNetMail (Attr: 00)\nNETMAIL area not found.\nBadArea not found.\n" + done},
      {"sender not linked to the area", "2:240/5", "2:240/1", "SECRET", echoTo("LOCAL"), true, true, "",
       PacketResult::kTossed, "BAD",
       "Mail for Area 'LOCAL' (Attr: 00)\nSender is not linked.\nUnable to toss into area LOCAL.\n" + done},
      {"unknown area from a link", "2:240/5", "2:240/1", "SECRET", echoTo("NEW"), true, true, "",
       PacketResult::kTossed, "BAD", "Mail for Area 'NEW' (Attr: 00)\n2:240/5 not allowed to create new area.\n" + done},
      {"unknown area, no bad area", "2:240/5", "2:240/1", "SECRET", echoTo("NEW"), true, false, "",
       PacketResult::kGarbled, "", "Mail for Area 'NEW' (Attr: 00)\nBadArea not found.\n" + done},
      {"unknown area, creating link, short NewAreaPath", "2:240/6", "2:240/1", "", echoTo("NEW"), true, true, "ab",
       PacketResult::kTossed, "BAD",
       "Mail for Area 'NEW' (Attr: 00)\nNewAreaPath not definded. unable to create area.\n"
       "2:240/6 not allowed to create new area.\n" +
           done},
      {"unknown area, creating link, no areas file to write it into", "2:240/6", "2:240/1", "", echoTo("NEW"), true,
       true, "msgbase", PacketResult::kTossed, "BAD",
       "Mail for Area 'NEW' (Attr: 00)\n2:240/6 not allowed to create new area.\n" + done},
      {"unknown area from a stranger", "2:240/9", "2:240/1", "", echoTo("NEW"), true, true, "", PacketResult::kTossed,
       "BAD", "Mail for Area 'NEW' (Attr: 00)\nUnable to toss into area NEW.\n" + done},
      {"known area from a stranger linked to it", "2:240/9", "2:240/1", "", echoTo("FIDO"), true, true, "",
       PacketResult::kTossed, "FIDO", mail + done},
      {"wrong password", "2:240/5", "2:240/1", "SECRETS", echoTo("FIDO"), true, true, "",
       PacketResult::kWrongPassword, "", "Wrong password in PKT '%P'.\n"},
      {"wrong password, -insec", "2:240/7", "2:240/1", "Y", echoTo("FIDO"), true, true, "", PacketResult::kTossed,
       "FIDO", mail + done},
      {"a password longer than a packet holds", "2:240/8", "2:240/1", "LONGPASS", echoTo("FIDO"), true, true, "",
       PacketResult::kWrongPassword, "", "Wrong password in PKT '%P'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session goes first, so that no base of the previous case is still open when its files
    // are removed.
    iSession->close();
    Env::host().removeTree(iDir / "msg");
    // The areas are configured anew for each case, because whether they exist is part of what
    // decides where the message goes.
    iCfg.iNetAreas.clear();
    iCfg.iBadArea.reset();
    if (c.withNetmail) netmail();
    if (c.withBad) bad();
    iCfg.iNewAreaPath = c.newAreaPath;
    const std::string path = iDir / "in/0000abcd.pkt";
    writePacket(path, c.orig, c.dest, {c.msg}, c.password);
    logged();
    EXPECT_EQ(toss(path), c.result);
    // Closed again before the bases are read back below.
    iSession->close();
    const NetAddr orig(c.orig), dest(c.dest);
    // The log marks a sender with "(prot)" when it is a configured link, whatever its password:
    // 2:240/6, without one, gets the mark and the stranger 2:240/9 does not.
    const std::string head = "Tossing packet '%P' from " + orig.toString() + " to " + dest.toString() +
                             (findNode(iCfg.iLinks, orig) ? " (prot).\n" : ".\n");
    const std::string log = logged();
    // %P stands in the common first line as well as in some of the expected texts, so it is
    // replaced after the two are joined.
    EXPECT_EQ(log, replaceAll(head + c.log, "%P", path));
    // Shorter passwords are left out: an empty one is found in any text, and a single letter such
    // as "Y" could turn up by chance.
    if (std::string(c.password).size() >= 4) {
      EXPECT_EQ(log.find(c.password), std::string::npos) << "no password in the log";
    }
    // All four bases are looked at, so the message must be in the expected one and in none of the
    // others. With an empty storedIn all four have to be empty.
    for (const char* tag : {"FIDO", "LOCAL", "NETMAIL", "BAD"}) {
      std::vector<Stored> s = readBase(base(tag));
      EXPECT_EQ(s.size(), std::string(c.storedIn) == tag ? 1u : 0u) << tag;
      if (s.size() != 1) continue;
      EXPECT_EQ(s[0].text.substr(0, 5), "Body\r");
      std::string areaLine;
      bool tagged = getAreaTag(s[0].control, &areaLine);
      // Only an echo area loses the AREA line; the bad area shows where it was going.
      EXPECT_EQ(tagged, !c.msg.area.empty() && std::string(tag) != "FIDO") << tag;
      if (tagged) {
        EXPECT_EQ(areaLine, c.msg.area);
      }
    }
  }
}

// A wrong guess at the sender must not reach an echo area through kNormal, where the address in a
// packet proves nothing. The packet itself is accepted in every case; what changes is whether its
// echomail goes to its area or to the bad area.
TEST_F(DecisionTest, EchomailFromTheUnprotectedInboundNeedsTheLinksPassword) {
  netmail();
  bad();
  struct Case {
    const char* name;
    const char* orig;
    const char* password;
    PktMsg msg;
    const char* storedIn;
  } cases[] = {
      {"the link's password", "2:240/5", "SECRET", echoMsg("FIDO", "Body"), "FIDO"},
      {"a link without a password", "2:240/6", "", echoMsg("FIDO", "Body"), "BAD"},
      {"-insec does not vouch", "2:240/7", "Y", echoMsg("FIDO", "Body"), "BAD"},
      {"a stranger", "2:240/9", "", echoMsg("FIDO", "Body"), "BAD"},
      {"netmail needs nothing", "2:240/9", "", netMsg("Body"), "NETMAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iSession->close();
    Env::host().removeTree(iDir / "msg");
    const std::string path = iDir / "in/0000abcd.pkt";
    // The same message goes in twice, so the test can tell a warning given once for the packet
    // from one given for each message. Both copies must land in the same base.
    writePacket(path, c.orig, "2:240/1", {c.msg, c.msg}, c.password);
    logged();
    EXPECT_EQ(toss(path, InboundKind::kNormal), PacketResult::kTossed);
    iSession->close();
    for (const char* tag : {"FIDO", "NETMAIL", "BAD"})
      EXPECT_EQ(readBase(base(tag)).size(), std::string(c.storedIn) == tag ? 2u : 0u) << tag;
    std::string log = logged();
    const std::string said = "came through the unprotected inbound without its link's password.";
    size_t once = log.find(said);
    // The warning has to appear exactly in the cases that end in BAD; the stranger's netmail
    // passes without it.
    EXPECT_EQ(once != std::string::npos, std::string(c.storedIn) == "BAD") << log;
    if (once != std::string::npos) {
      EXPECT_EQ(log.find(said, once + 1), std::string::npos) << "said once a packet";
    }
  }
  // The secure inbound and the current directory have a mailer's word for it.
  for (InboundKind kind : {InboundKind::kSecure, InboundKind::kCurrent}) {
    iSession->close();
    Env::host().removeTree(iDir / "msg");
    writePacket(iDir / "in/x.pkt", "2:240/6", "2:240/1", {echoMsg("FIDO", "Body")});
    EXPECT_EQ(toss(iDir / "in/x.pkt", kind), PacketResult::kTossed);
    iSession->close();
    EXPECT_EQ(readBase(base("FIDO")).size(), 1u);
  }
}

TEST_F(TossTest, PacketsWithoutMessagesDamagedOrUnreadable) {
  echo("FIDO", {"2:240/5"});
  const std::string path = iDir / "in/x.pkt";
  // A packet without messages is a valid one: it counts as tossed and reports 0 messages. The log
  // has no "(prot)" in this test, as 2:240/5 is linked to the area but not configured as a link.
  writePacket(path, "2:240/5", "2:240/1", {});
  logged();
  EXPECT_EQ(toss(path), PacketResult::kTossed);
  EXPECT_EQ(logged(), "Tossing packet '" + path + "' from 2:240/5 to 2:240/1.\n0 messages.\n");

  // Two whole messages, then the file ends inside the third.
  writePacket(path, "2:240/5", "2:240/1", {echoMsg("FIDO", "one"), echoMsg("FIDO", "two"), echoMsg("FIDO", "three")});
  std::string bytes;
  ASSERT_TRUE(readWholeFile(path, &bytes));
  // The whole messages before the damage are stored and counted, and the packet is still reported
  // as garbled.
  ASSERT_TRUE(writeFileAtomically(path, bytes.substr(0, bytes.size() - 20)));
  EXPECT_EQ(toss(path), PacketResult::kGarbled);
  iSession->close();
  EXPECT_EQ(bodies(base("FIDO")), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(logged(), "Tossing packet '" + path + "' from 2:240/5 to 2:240/1.\n" +
                          "Mail for Area 'FIDO' (Attr: 00)\nMail for Area 'FIDO' (Attr: 00)\n2 messages.\n"
                          "Garbled packet.\n");

  // One byte short of the 58-byte packet header. The addresses are not taken from it, so the log
  // has no "Tossing packet" line.
  ASSERT_TRUE(writeFileAtomically(path, bytes.substr(0, 57)));
  EXPECT_EQ(toss(path), PacketResult::kGarbled);
  EXPECT_EQ(logged(), "Garbled packet.\n");

  // Not there any more (or not ours to read): left as it is.
  EXPECT_EQ(toss(iDir / "in/gone.pkt"), PacketResult::kLeft);
  EXPECT_EQ(logged(), "Unable to open '" + iDir / "in/gone.pkt" + "'\n");
}

// A lock held by another program may be gone by the next run, so the message is not sent to the
// bad area. The packet stops there, and that message and those behind it go into a new packet in
// the inbound, even the ones for areas that are free.
TEST_F(TossTest, ABusyAreaStopsThePacketAndTheRestIsKeptForTheNextRun) {
  echo("FIDO", {"2:240/5", "2:240/6"});
  echo("BUSY", {"2:240/5", "2:240/6"});
  // Made before the lock is held elsewhere.
  {
    std::unique_ptr<MsgArea> made;
    // The base is created first so that the toss meets an existing file it cannot lock. Leaving
    // the block destroys the object and closes the base.
    ASSERT_TRUE(openBase(base("BUSY"), BaseOpenMode::kCreate, BaseType::kSquish, 0, &made).isOk());
  }
  const std::string first = iDir / "in/00000001.pkt", second = iDir / "in/00000002.pkt";
  writePacket(first, "2:240/5", "2:240/1", {echoMsg("FIDO", "one"), echoMsg("BUSY", "two"), echoMsg("FIDO", "three")});
  writePacket(second, "2:240/5", "2:240/1", {echoMsg("FIDO", "four"), echoMsg("BUSY", "five")});
  logged();
  {
    StandInEnv clock;     // sleeps are only counted
    FailEnv host(clock);  // another program holds the lock of the BUSY base
    host.add({.kinds = CallKind::kLock, .where = pathIs(base("BUSY") + ".sqd"), .times = Fault::kOnward,
              .error = EWOULDBLOCK});
    ScopedEnv scope(host);
    tossDir(iDir / "in");
    // The toss must wait for the lock, but the total covers both packets: the second must not wait
    // as long again for a base already found busy.
    EXPECT_GT(clock.slept(), 0u);
    EXPECT_LT(clock.slept(), 10000u) << "the busy base is waited for once";
  }
  // "three" is missing although FIDO is free, because it stands behind the busy message in its
  // packet.
  EXPECT_EQ(bodies(base("FIDO")), (std::vector<std::string>{"one", "four"}));
  EXPECT_TRUE(bodies(base("BUSY")).empty());
  std::vector<Copy> sent = readPackets(iDir / "out.sq");
  // One copy each of "one" and "four" for 2:240/6. A copy of "two" sent now would be sent again
  // when the rest is tossed.
  ASSERT_EQ(sent.size(), 2u) << "only what was stored was forwarded";
  std::vector<std::string> left = names(iDir / "in");
  ASSERT_EQ(left.size(), 2u);
  // Eight characters and ".pkt". The kept packets get names of their own, different from the
  // packets they came from.
  EXPECT_EQ(left[0].size(), 12u);
  EXPECT_TRUE(wildcardMatch("*.pkt", left[0]) && wildcardMatch("*.pkt", left[1]));
  EXPECT_NE(left[0], "00000001.pkt");
  EXPECT_NE(left[1], "00000002.pkt");
  std::string log = logged();
  EXPECT_NE(log.find("Packet '" + first + "' stopped at message 2 (the message base " + base("BUSY") +
                     " is locked by another program); it and the rest are kept in '"),
            std::string::npos)
      << log;
  // The first and the last find are the same place, so the line is not logged a second time for
  // the second packet.
  EXPECT_EQ(log.find("Unable to lock BUSY."), log.rfind("Unable to lock BUSY.")) << log;

  // Free again: the next run tosses only what was kept.
  newRun();
  tossDir(iDir / "in");
  // The rest of the first packet held "two" and "three", that of the second "five"; "one" and
  // "four" are not stored again.
  EXPECT_EQ(bodies(base("FIDO")), (std::vector<std::string>{"one", "four", "three"}));
  EXPECT_EQ(bodies(base("BUSY")), (std::vector<std::string>{"two", "five"}));
  // Two copies from the first run and three from this one.
  EXPECT_EQ(readPackets(iDir / "out.sq").size(), 5u) << "one copy for 2:240/6 of each";
  EXPECT_TRUE(names(iDir / "in").empty());
}

// The copies for 2:240/6 and 2:240/7 go out before the one for 2:240/8 fails. The rest packet has
// to carry along who was already served, as the next run would otherwise send "one" to the first
// two links again.
TEST_F(TossTest, ACopyThatCannotBeWrittenIsNotRepeatedToTheLinksThatHaveIt) {
  echo("FIDO", {"2:240/5", "2:240/6", "2:240/7", "2:240/8"});
  const std::string path = iDir / "in/00000001.pkt";
  writePacket(path, "2:240/5", "2:240/1", {echoMsg("FIDO", "one"), echoMsg("FIDO", "two")});
  {
    // The disk is full for the files of out.sq from the third one opened
    // there on: the packet for the third link, 2:240/8. Shared, as the
    // files stay on the disk after this scope.
    auto opened = std::make_shared<std::vector<std::string>>();
    // The watch lies under the full disk, so it sees the opens that really reach the host and can
    // number the files in the order of their first use.
    WatchEnv watch(Env::host(), CallKind::kOpenRead | CallKind::kOpenWrite, pathUnder(iDir / "out.sq/"));
    watch.after([opened](const Call& c) {
      // A failed open is not counted, nor is a file opened again, so a position in the list stands
      // for one file.
      if (c.ok && std::find(opened->begin(), opened->end(), c.path) == opened->end()) opened->push_back(c.path);
    });
    FullDiskEnv host(watch, 0, [opened](const Call& c) {
      auto at = std::find(opened->begin(), opened->end(), c.path);
      // Positions count from 0: the first two files can be written, and the third and those after
      // it have no room.
      return at != opened->end() && at - opened->begin() >= 2;
    });
    ScopedEnv scope(host);
    tossDir(iDir / "in");
  }
  EXPECT_TRUE(bodies(base("FIDO")).empty()) << "not stored while a copy is missing";
  newRun();
  tossDir(iDir / "in");
  EXPECT_EQ(bodies(base("FIDO")), (std::vector<std::string>{"one", "two"}));
  std::map<std::string, int> perLink;
  for (const Copy& c : readPackets(iDir / "out.sq")) ++perLink[c.dest.toString() + " " + c.body.substr(0, 3)];
  // A count of 2 would be a repeated copy and a missing entry a lost one. "two" comes behind the
  // failure, so all its copies are made by the second run.
  EXPECT_EQ(perLink, (std::map<std::string, int>{{"2:240/6 one", 1},
                                                 {"2:240/7 one", 1},
                                                 {"2:240/8 one", 1},
                                                 {"2:240/6 two", 1},
                                                 {"2:240/7 two", 1},
                                                 {"2:240/8 two", 1}}));
  EXPECT_TRUE(names(iDir / "in").empty());
}

// With no room for a rest packet, the original is the one place that still holds the messages. It
// must stay byte for byte, and nothing may be stored from it, or the next run would store it
// twice.
TEST_F(TossTest, WhenEvenTheRestCannotBeWrittenThePacketStaysAsItIs) {
  echo("FIDO", {"2:240/5"});
  const std::string path = iDir / "in/00000001.pkt";
  writePacket(path, "2:240/5", "2:240/1", {echoMsg("FIDO", "one"), echoMsg("FIDO", "two")});
  std::string before;
  ASSERT_TRUE(readWholeFile(path, &before));
  {
    // Made while there is still room, so the toss meets an existing base rather than failing to
    // create one.
    std::unique_ptr<MsgArea> made;
    ASSERT_TRUE(openBase(base("FIDO"), BaseOpenMode::kCreate, BaseType::kSquish, 0, &made).isOk());
  }
  {
    FullDiskEnv host(Env::host(), 0, pathUnder(iDir.path()));  // the whole disk is full
    ScopedEnv scope(host);
    logged();
    tossDir(iDir / "in");
  }
  EXPECT_EQ(names(iDir / "in"), std::vector<std::string>{"00000001.pkt"});
  std::string after;
  ASSERT_TRUE(readWholeFile(path, &after));
  EXPECT_EQ(after, before);
  EXPECT_TRUE(bodies(base("FIDO")).empty());
  // With room again, the untouched packet is tossed from its beginning and each message is stored
  // once.
  newRun();
  tossDir(iDir / "in");
  EXPECT_EQ(bodies(base("FIDO")), (std::vector<std::string>{"one", "two"}));
}

// A disk under a prefix with a little room left: a packet's or a base's
// header still goes, the larger writes of what waited for a flush point
// fail.
Fault nearlyFull(const std::string& prefix) {
  // A write of 300 bytes still goes through and one of 301 fails with ENOSPC. The prefix is
  // compared as plain text, so it can name a directory with its slash or a single file.
  return {.kinds = CallKind::kWrite,
          .where = [prefix](const Call& c) { return c.path.compare(0, prefix.size(), prefix) == 0 && c.size > 300; },
          .times = Fault::kOnward,
          .error = ENOSPC};
}

// Buffered, a toss writes its copies and messages out at the flush point.
// When that fails, for the outbound (or already when a packet's buffer is
// full) everything since goes back and the packets stay; for an area, its
// messages are kept in rest packets with the links that have their copy.
// Either way the next run leaves every message once in its area and once
// with each link.
TEST_F(TossTest, AFailedFlushLosesNothingAndRepeatsNothing) {
  iCfg.iSquishCache = 1;
  iCfg.iOutboundCache = 1;
  // The two areas share 2:240/6, so its packet mixes their messages, and a failure in OTHER must
  // not disturb what belongs to FIDO.
  echo("FIDO", {"2:240/5", "2:240/6", "2:240/7"});
  echo("OTHER", {"2:240/5", "2:240/6"});
  struct Case {
    const char* name;
    std::string failing;  // the files that cannot be written
    // With 0 the messages are tiny and the failing write comes at the flush. With 30000 characters
    // each, a packet's buffer fills up while messages are still being tossed, so the failure comes
    // earlier.
    size_t body;          // text size of each message
    // Part of the log line that tells the two ways of recovery apart: the original packets stay,
    // or the messages of an area are kept for later.
    const char* logged;
  } cases[] = {
      {"the outbound at the flush", iDir / "out.sq/", 0, "it stays for the next run"},
      {"the outbound when a buffer is full", iDir / "out.sq/", 30000, "it stays for the next run"},
      {"an area at the flush", base("OTHER") + ".sqd", 0, "were not written out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newRun();
    for (const char* d : {"msg", "out.sq", "in"}) Env::host().removeTree(iDir / d);
    // The bases are left to be created by the toss itself; the outbound and the inbound have to be
    // there beforehand.
    for (const char* d : {"out.sq", "in"}) ASSERT_TRUE(Env::host().makeDir(iDir / d));
    // Two characters name the message and the filler follows them, so the name can be cut off
    // again whatever the size.
    auto msg = [&](const char* area, const char* text) { return echoMsg(area, text + std::string(c.body, '.')); };
    writePacket(iDir / "in/00000001.pkt", "2:240/5", "2:240/1",
                {msg("FIDO", "a1"), msg("OTHER", "a2"), msg("FIDO", "a3")});
    writePacket(iDir / "in/00000002.pkt", "2:240/5", "2:240/1", {msg("OTHER", "b1"), msg("FIDO", "b2")});
    writePacket(iDir / "in/00000003.pkt", "2:240/5", "2:240/1", {msg("FIDO", "c1")});
    logged();
    {
      FailEnv host;
      host.add(nearlyFull(c.failing));
      ScopedEnv scope(host);
      tossDir(iDir / "in");
    }
    std::string log = logged();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // The fault has ended with its block. This run works on whatever the failed one left: the
    // original packets or the rest packets made from them.
    newRun();
    tossDir(iDir / "in");
    EXPECT_TRUE(names(iDir / "in").empty());
    auto word = [](const std::string& text) { return text.substr(0, 2); };
    // Multisets keep duplicates, so a message stored or sent twice shows as an extra entry. The
    // order is left open, since it may change when messages are held over.
    std::multiset<std::string> fido, other, sent;
    for (const std::string& b : bodies(base("FIDO"))) fido.insert(word(b));
    for (const std::string& b : bodies(base("OTHER"))) other.insert(word(b));
    for (const Copy& copy : readPackets(iDir / "out.sq")) sent.insert(copy.dest.toString() + " " + word(copy.body));
    EXPECT_EQ(fido, (std::multiset<std::string>{"a1", "a3", "b2", "c1"}));
    EXPECT_EQ(other, (std::multiset<std::string>{"a2", "b1"}));
    // Ten copies: four FIDO messages for two links each and two OTHER messages for one.
    EXPECT_EQ(sent, (std::multiset<std::string>{"2:240/6 a1", "2:240/7 a1", "2:240/6 a2", "2:240/6 a3", "2:240/7 a3",
                                                "2:240/6 b1", "2:240/6 b2", "2:240/7 b2", "2:240/6 c1",
                                                "2:240/7 c1"}));
  }
}

// Linking a reply on the fly rewrites its parent's header. That must not
// force the held messages out before their flush point: when the flush
// then fails, they go back with the copies, and the next run stores each
// reply once, linked to its parent.
TEST_F(TossTest, RepliesLinkedOnTheFlyAreRepeatedNeitherByAFailedFlush) {
  iCfg.iSquishCache = 1;
  iCfg.iOutboundCache = 1;
  iCfg.iLinkOnTheFly = 1;
  echo("FIDO", {"2:240/5", "2:240/6"});
  auto msg = [](const char* text, const char* msgid, const char* reply) {
    PktMsg m = echoMsg("FIDO", text);
    // Both lines belong to the control data, not to the text. Replies are matched to their parent
    // by these strings, so the REPLY of r1 and r2 has to equal the MSGID of p1.
    m.control = std::string("\x01MSGID: ") + msgid;
    if (reply) m.control += std::string("\x01REPLY: ") + reply;
    return m;
  };
  // The parent is stored and the session closed in a run without faults, so its header is already
  // in the base when the replies arrive.
  writePacket(iDir / "in/00000001.pkt", "2:240/5", "2:240/1", {msg("p1", "2:240/5 0001", nullptr)});
  tossDir(iDir / "in");
  iSession->close();
  newRun();
  writePacket(iDir / "in/00000002.pkt", "2:240/5", "2:240/1",
              {msg("r1", "2:240/5 0002", "2:240/5 0001"), msg("r2", "2:240/5 0003", "2:240/5 0001")});
  {
    FailEnv host;
    // Just the outbound is short of room; the base could be written. Replies written out early
    // would therefore stay in it and be stored again by the next run.
    host.add(nearlyFull(iDir / "out.sq/"));
    ScopedEnv scope(host);
    tossDir(iDir / "in");
    // Closed while the fault still holds, so that anything written at the close meets the full
    // disk too.
    iSession->close();
  }
  newRun();
  tossDir(iDir / "in");
  iSession->close();
  EXPECT_TRUE(names(iDir / "in").empty());
  const std::vector<Stored> stored = readBase(base("FIDO"));
  // This must stop the test when it fails: the lines below index the first three messages.
  ASSERT_EQ(bodies(base("FIDO")), (std::vector<std::string>{"p1", "r1", "r2"}));
  const uint32_t p1 = stored[0].header.iUmsgId;
  // The links hold the lasting message ids, not positions in the base, so they are compared with
  // the ids read from the headers.
  EXPECT_EQ(stored[1].header.iReplyTo, p1);
  EXPECT_EQ(stored[2].header.iReplyTo, p1);
  EXPECT_EQ(stored[0].header.iReplies[0], stored[1].header.iUmsgId);
  EXPECT_EQ(stored[0].header.iReplies[1], stored[2].header.iUmsgId);
  // An id here would mean that a reply was linked to its parent a second time by the repeated run.
  EXPECT_EQ(stored[0].header.iReplies[2], 0u);
}

// Unlike a busy base, a bad area that cannot be created is no reason to stop: the messages behind
// it are still tossed. The packet is then set aside whole, so the message without a place is kept
// in the .BAD file.
TEST_F(TossTest, AMessageNoAreaTakesSetsThePacketAside) {
  echo("FIDO", {"2:240/5"});
  bad();
  // A file where the bad area's base should be: it cannot be created.
  ASSERT_TRUE(Env::host().makeDirs(iDir / "msg"));
  // Text in place of a base, with an empty index beside it, so that the bad area can neither be
  // opened nor made anew.
  ASSERT_TRUE(writeFileAtomically(base("BAD") + ".sqd", "no base"));
  ASSERT_TRUE(writeFileAtomically(base("BAD") + ".sqi", ""));
  const std::string path = iDir / "in/00000001.pkt";
  // NEW is not a known area and 2:240/5 is not a configured link here, so the first message goes
  // to the bad area. The second shows that the toss went on after the failure.
  writePacket(path, "2:240/5", "2:240/1", {echoMsg("NEW", "lost?"), echoMsg("FIDO", "two")});
  logged();
  tossDir(iDir / "in");
  EXPECT_EQ(bodies(base("FIDO")), (std::vector<std::string>{"two"}));
  EXPECT_EQ(names(iDir / "in"), std::vector<std::string>{"00000001.BAD"});
  std::string log = logged();
  EXPECT_NE(log.find("Unable to store message in area BAD.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Paket " + path + " renamed to " + iDir / "in/00000001.BAD."), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::test
