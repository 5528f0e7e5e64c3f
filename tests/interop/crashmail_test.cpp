// Packets against an independent implementation: Debian's crashmail.
// crashwrite writes packets that we must read exactly; crashmail, a tosser,
// forwards echomail (with SEEN-BY and PATH) that we must read, and tosses the
// packets we write without complaint.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "msgbase/ctrlinfo.h"
#include "msgbase/msgapi.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"
#include "platform/env.h"
#include "interop/crashmailhost.h"
#include "system/systest.h"

namespace qv {
namespace {

// Lists the SEEN-BY set or the PATH in the order its iterator gives. SEEN-BY comes back sorted and
// PATH in order of travel. Neither line carries a zone, so 2:200/1 shows up here as "0:200/1".
std::vector<std::string> addrTexts(const PackedMessage& m, bool seenBy) {
  std::vector<std::string> v;
  if (seenBy) {
    SeenBySet::Cursor it(m.seenBy());
    for (bool on = it.first(); on; on = it.next()) v.push_back(it.current()->toString());
  } else {
    NetAddrListIterator it(m.pathList());
    for (bool on = it.first(); on; on = it.next()) v.push_back(it.current()->toString());
  }
  return v;
}

using V = std::vector<std::string>;

// A crashmail system 2:200/1 in a temporary directory: links 2:200/2 (the
// sender of our packets) and 2:200/3 (an export node), the echo area
// TEST.ECHO shared with both, a netmail area and a bad area, *.MSG bases.
class CrashmailTest : public CrashmailFixture {
 protected:
  // Both nodes are on the EXPORT line, yet a message from 2:200/2 goes on to 2:200/3 alone. The
  // tests below therefore expect exactly one packet in pkt after a toss.
  void SetUp() override {
    makeSystem("qv-crashmail-", {});
    writePrefs("NODE 2:200/2.0 \"\" \"\"\n"
               "NODE 2:200/3.0 \"\" \"\"\n",
               "EXPORT 2:200/2.0 2:200/3.0\n");
  }

  // Runs crashwrite with the arguments (keyword pairs, quoted), writing into
  // dir; the path of the one packet it wrote.
  std::string crashwrite(const std::string& dir, const std::string& args, const std::string& text) {
    // The checks in this helper are EXPECT_ because gtest's ASSERT_ macros need a function that
    // returns void. A failed run yields an empty path instead, which each caller must test before
    // opening it.
    EXPECT_TRUE(writeFileAtomically(path("text.txt"), text));
    // Packets left by an earlier call would spoil the count below, which takes the single *.pkt in
    // dir as the one just written.
    for (const std::string& f : Env::get().findFiles(path(dir), "*.pkt")) Env::get().remove(path(dir) + "/" + f);
    // args goes into the shell command as it stands, so callers quote their own values. The text
    // travels through a file, which keeps its line breaks out of the command line.
    std::string cmd = "crashwrite DIR " + shellQuote(path(dir)) + " " + args + " TEXT " + shellQuote(path("text.txt")) +
                      " >" + shellQuote(path("cw.out")) + " 2>&1";
    EXPECT_EQ(Env::get().runCommand(cmd), 0);
    auto found = Env::get().findFiles(path(dir), "*.pkt");
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? "" : path(dir) + "/" + found[0];
  }

};

TEST_F(CrashmailTest, CrashwriteNetmailReadsBackExactly) {
  NEED_CRASHMAIL();
  std::string pkt = crashwrite("cw",
                               "FROMNAME 'Joe Sysop' FROMADDR 2:240/5.7 TONAME 'Ann User' TOADDR 2:241/1.3 "
                               "SUBJECT 'Test subject' PASSWORD Secret12",
                               "Hello world\nSecond line\n");
  ASSERT_FALSE(pkt.empty());
  std::string bytes;
  ASSERT_TRUE(readWholeFile(pkt, &bytes));
  PacketFile r;
  ASSERT_TRUE(r.openForReading(pkt));
  EXPECT_TRUE(r.origin() == NetAddr(2, 240, 5, 7)) << r.origin().toString();
  EXPECT_TRUE(r.destination() == NetAddr(2, 241, 1, 3)) << r.destination().toString();
  EXPECT_EQ(r.password(), "Secret12");
  PackedMessage m;
  ASSERT_EQ(readPackedMessage(r, m).iOutcome, ReadOutcome::kMessage);
  EXPECT_STREQ(m.iHeader.iFrom, "Joe Sysop");
  EXPECT_STREQ(m.iHeader.iTo, "Ann User");
  EXPECT_STREQ(m.iHeader.iSubject, "Test subject");
  EXPECT_EQ(m.iHeader.iAttr, kAttrPrivate);
  // The packed message's fixed header has room for net and node only. Zone and point have to be
  // recovered from elsewhere in the packet for these comparisons to hold.
  EXPECT_EQ(m.iHeader.iOrig, (RawAddr{2, 240, 5, 7}));
  EXPECT_EQ(m.iHeader.iDest, (RawAddr{2, 241, 1, 3}));
  // The packet header takes 58 bytes, and seven 16-bit fields (14 bytes) come before the date text
  // of the first message. The 20 bytes at offset 72 must therefore equal what the reader kept.
  EXPECT_EQ(std::string(m.iHeader.iDateText, kDateTextSize), bytes.substr(58 + 14, 20));
  EXPECT_NE(m.iHeader.iDateWritten.iDate, 0x0021);  // its date text was read
  EXPECT_EQ(m.iAreaTag, "");
  std::string msgid;
  ASSERT_TRUE(getMsgId(m.controlInfo(), &msgid));
  // The serial after the address is crashwrite's choice and can't be predicted, so only the 10
  // characters up to and including the blank are compared. The next check puts the msgid just read
  // back into the full control text.
  EXPECT_EQ(msgid.substr(0, 10), "2:240/5.7 ");
  // Control lines are held one after another, each opened by \1 and with no CR between them. Their
  // order is that of the packet.
  EXPECT_EQ(m.controlInfo(), "\1FMPT 7\1TOPT 3\1INTL 2:241/1 2:240/5\1MSGID: " + msgid);
  // The line feeds of the text file come back as CRs, the line end used inside packets.
  EXPECT_EQ(m.iBody, "Hello world\rSecond line\r");
  EXPECT_EQ(m.seenBy().count(), 0u);
  EXPECT_EQ(readPackedMessage(r, m).iOutcome, ReadOutcome::kEnd);

  // Passed on through our writer, the message leaves byte for byte as it came.
  PacketFile w;
  w.newHeader();
  ASSERT_TRUE(w.openForWriting(path("copy.pkt")));
  // The header is replaced after the file was opened, so the copy can match only if the writer
  // stores the header that is current later on. It must be taken before r is closed.
  w.header() = r.header();
  r.close();
  // The first reader has already run to the end of the packet, so a second one reads the message
  // afresh.
  PacketFile r2;
  ASSERT_TRUE(r2.openForReading(pkt));
  PackedMessage m2;
  ASSERT_EQ(readPackedMessage(r2, m2).iOutcome, ReadOutcome::kMessage);
  ASSERT_TRUE(writePackedMessage(w, m2));
  // Close before comparing: the check below reads the file by name and needs everything written
  // out.
  ASSERT_TRUE(w.close());
  EXPECT_EQ(read("copy.pkt"), bytes);
}

TEST_F(CrashmailTest, CrashwriteEchomailReadsBack) {
  NEED_CRASHMAIL();
  std::string pkt = crashwrite("cw",
                               "FROMNAME 'Joe' FROMADDR 2:200/2 TONAME All TOADDR 2:200/1 SUBJECT 'Echo test' "
                               "AREA TEST.ECHO ORIGIN 'Test origin'",
                               "Echo hello\nline two\n");
  ASSERT_FALSE(pkt.empty());
  PacketFile r;
  ASSERT_TRUE(r.openForReading(pkt));
  PackedMessage m;
  ASSERT_EQ(readPackedMessage(r, m).iOutcome, ReadOutcome::kMessage);
  EXPECT_EQ(m.iAreaTag, "TEST.ECHO");
  EXPECT_STREQ(m.iHeader.iFrom, "Joe");
  EXPECT_STREQ(m.iHeader.iTo, "All");
  EXPECT_STREQ(m.iHeader.iSubject, "Echo test");
  // The 30 characters are 15 for "\1AREA:TEST.ECHO" and 15 for "\1MSGID: 2:200/2". The cut falls
  // just before the part of the MSGID that differs from run to run.
  EXPECT_EQ(m.controlInfo().substr(0, 30), "\1AREA:TEST.ECHO\1MSGID: 2:200/2");
  // The start (11 + 9 = 20 characters) and the last 35 characters of the body are checked on their
  // own. What crashwrite puts between the text and the origin line is left open.
  EXPECT_EQ(m.iBody.substr(0, 20), "Echo hello\rline two\r");
  EXPECT_EQ(m.iBody.substr(m.iBody.size() - 35), "\r * Origin: Test origin (2:200/2.0)");
  // crashwrite adds no SEEN-BY or PATH of its own, so the ones in the next test come from
  // crashmail.
  EXPECT_EQ(m.seenBy().count(), 0u);
  EXPECT_EQ(m.pathList().count(), 0u);
  EXPECT_EQ(readPackedMessage(r, m).iOutcome, ReadOutcome::kEnd);
}

TEST_F(CrashmailTest, EchomailForwardedByCrashmailReadsBack) {
  NEED_CRASHMAIL();
  // "in" is crashmail's inbound, so the packet is written straight to where toss() picks it up.
  std::string pkt = crashwrite("in",
                               "FROMNAME 'Joe' FROMADDR 2:200/2 TONAME All TOADDR 2:200/1 SUBJECT 'Echo test' "
                               "AREA TEST.ECHO ORIGIN 'Test origin'",
                               "Echo hello\nline two\n");
  ASSERT_FALSE(pkt.empty());
  ASSERT_EQ(toss(), 0) << read("cm.out");
  auto out = Env::get().findFiles(path("pkt"), "*.pkt");
  ASSERT_EQ(out.size(), 1u) << read("cm.out");
  PacketFile r;
  ASSERT_TRUE(r.openForReading(path("pkt/" + out[0])));
  // Packet addresses name the current hop: crashmail and the export node, not the 2:200/2 that
  // wrote the message.
  EXPECT_TRUE(r.origin() == NetAddr(2, 200, 1, 0));
  EXPECT_TRUE(r.destination() == NetAddr(2, 200, 3, 0));
  PackedMessage m;
  ASSERT_EQ(readPackedMessage(r, m).iOutcome, ReadOutcome::kMessage);
  EXPECT_EQ(m.iAreaTag, "TEST.ECHO");
  EXPECT_STREQ(m.iHeader.iFrom, "Joe");
  EXPECT_EQ(m.iBody.substr(0, 20), "Echo hello\rline two\r");
  EXPECT_EQ(m.iBody.substr(m.iBody.size() - 35), "\r * Origin: Test origin (2:200/2.0)");
  EXPECT_EQ(addrTexts(m, true), (V{"0:200/1", "0:200/2", "0:200/3"}));
  EXPECT_EQ(addrTexts(m, false), (V{"0:200/1"}));
  // In the text form a node in the same net as the one before it drops the net, so 200/1, 200/2,
  // 200/3 becomes "200/1 2 3". The comparison is exact, down to the blank before the CR of the
  // PATH line.
  EXPECT_EQ(m.getSeenByText(), "\rSEEN-BY: 200/1 2 3\r\1PATH: 200/1 \r");
  EXPECT_EQ(readPackedMessage(r, m).iOutcome, ReadOutcome::kEnd);
}

TEST_F(CrashmailTest, CrashmailTossesOurPackets) {
  NEED_CRASHMAIL();
  PacketFile w;
  w.newHeader();
  w.setOrigin(NetAddr(2, 200, 2, 0));
  w.setDestination(NetAddr(2, 200, 1, 0));
  ASSERT_TRUE(w.openForWriting(path("in/0000abcd.pkt")));

  PackedMessage echo;
  echo.iHeader.setFrom("Ours Sender");
  echo.iHeader.setTo("All");
  echo.iHeader.setSubject("Our echo subject");
  echo.iHeader.iOrig = RawAddr{2, 200, 2, 0};
  echo.iHeader.iDest = RawAddr{2, 200, 1, 0};
  echo.iAreaTag = "TEST.ECHO";
  echo.addControlLine("MSGID: 2:200/2 0000abcd");
  // addAreaLine() is given no tag, so iAreaTag has to be set before this call.
  echo.addAreaLine();
  // The body stops at the origin line without a CR, because the SEEN-BY text that follows begins
  // with one. Crashmail's stored copy thus has the CR, while the body read back further down
  // equals this one without it.
  echo.iBody = "Line one\rLine two\r--- ours\r * Origin: Our origin (2:200/2)";
  // Added with net 300 ahead of net 200 on purpose for the sorted list expected below. There
  // crashmail has also put in 200/1 for itself and 200/3 for the node it sends to.
  for (NetAddr a : {NetAddr(2, 300, 5, 0), NetAddr(2, 300, 6, 0), NetAddr(2, 200, 2, 0)}) echo.addSeenBy(a);
  // PATH keeps the order of these calls. Crashmail appends itself, which gives 300/5, 200/2, 200/1
  // in the forwarded packet.
  echo.addPath(NetAddr(2, 300, 5, 0));
  echo.addPath(NetAddr(2, 200, 2, 0));
  ASSERT_TRUE(writePackedMessage(w, echo));

  // No area tag and no area line make this one netmail. It is addressed to crashmail's own
  // 2:200/1, so it is stored there and not sent on.
  PackedMessage net;
  net.iHeader.setFrom("Ours Sender");
  net.iHeader.setTo("Test Sysop");
  net.iHeader.setSubject("Our netmail subject");
  net.iHeader.iAttr = kAttrPrivate;
  net.iHeader.iOrig = RawAddr{2, 200, 2, 0};
  net.iHeader.iDest = RawAddr{2, 200, 1, 0};
  // INTL names the destination first and the origin second.
  net.addControlLine("INTL 2:200/1 2:200/2");
  net.addControlLine("MSGID: 2:200/2 0000abce");
  net.iBody = "Netmail text\rsecond line\r";
  ASSERT_TRUE(writePackedMessage(w, net));
  ASSERT_TRUE(w.close());

  ASSERT_EQ(toss(), 0) << read("cm.out");
  std::string log = read("cm.log");
  EXPECT_NE(log.find("Read messages:      2"), std::string::npos) << log;
  EXPECT_NE(log.find("Bad messages:      0"), std::string::npos) << log;
  EXPECT_NE(log.find("Duplicate messages:      0"), std::string::npos) << log;
  // Without its first letter the word matches both "Error" and "error".
  EXPECT_EQ(log.find("rror"), std::string::npos) << log;
  EXPECT_TRUE(Env::get().findFiles(path("in"), "*").empty()) << "a packet was set aside";
  EXPECT_TRUE(msgFiles("msg/bad").empty());

  // The echomail, stored and forwarded to the export node.
  bool stored = false;
  for (const std::string& f : msgFiles("msg/echo"))
    stored = stored || f.find("Line one\rLine two\r--- ours\r * Origin: Our origin (2:200/2)\r") != std::string::npos;
  EXPECT_TRUE(stored);
  auto out = Env::get().findFiles(path("pkt"), "*.pkt");
  ASSERT_EQ(out.size(), 1u) << read("cm.out");
  PacketFile r;
  ASSERT_TRUE(r.openForReading(path("pkt/" + out[0])));
  PackedMessage m;
  ASSERT_EQ(readPackedMessage(r, m).iOutcome, ReadOutcome::kMessage);
  EXPECT_EQ(m.iAreaTag, "TEST.ECHO");
  EXPECT_STREQ(m.iHeader.iFrom, "Ours Sender");
  EXPECT_STREQ(m.iHeader.iTo, "All");
  EXPECT_STREQ(m.iHeader.iSubject, "Our echo subject");
  // The test sets no date, so whatever a new message holds must survive the trip. memcmp covers
  // the whole fixed-size field, including anything after a NUL.
  EXPECT_EQ(std::memcmp(m.iHeader.iDateText, echo.iHeader.iDateText, kDateTextSize), 0);
  EXPECT_EQ(m.iBody, echo.iBody);
  std::string msgid;
  EXPECT_TRUE(getMsgId(m.controlInfo(), &msgid));
  EXPECT_EQ(msgid, "2:200/2 0000abcd");
  EXPECT_EQ(addrTexts(m, true), (V{"0:200/1", "0:200/2", "0:200/3", "0:300/5", "0:300/6"}));
  EXPECT_EQ(addrTexts(m, false), (V{"0:300/5", "0:200/2", "0:200/1"}));
  EXPECT_EQ(readPackedMessage(r, m).iOutcome, ReadOutcome::kEnd);

  // The netmail, in the netmail area with its names, subject and lines.
  bool found = false;
  for (const std::string& f : msgFiles("msg/net")) {
    // A *.MSG file opens with a 190-byte header. Skipping shorter files also keeps the fixed
    // offsets below inside the string.
    if (f.size() < 190 || f.find("Netmail text\rsecond line\r") == std::string::npos) continue;
    found = true;
    EXPECT_STREQ(f.c_str(), "Ours Sender");
    // In that header the sender is at 0, the addressee at 36 and the subject at 72, each ended by
    // a NUL where c_str() stops.
    EXPECT_STREQ(f.c_str() + 36, "Test Sysop");
    EXPECT_STREQ(f.c_str() + 72, "Our netmail subject");
    EXPECT_NE(f.find("\1MSGID: 2:200/2 0000abce\r"), std::string::npos);
    EXPECT_NE(f.find("\1INTL 2:200/1 2:200/2\r"), std::string::npos);
  }
  EXPECT_TRUE(found) << read("cm.out");
}

// The search moves on by one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Netmail that our ROUTE and PACK sent to crashmail's system 2:200/1 (with
// addresses 1:100/1 and 1:100/1.7 besides): from one of our points with a file attach,
// and crash to a point of the other zone. Crashmail tosses the bare
// packets and stores both with their final addresses and the bare file name.
TEST_F(CrashmailTest, CrashmailTossesTheNetmailWeRouted) {
  NEED_CRASHMAIL();
  // The line replaced below must stand in the settings exactly as writePrefs() wrote it; its 14
  // characters include the line feed.
  std::string prefs = read("cm.prefs");
  // The point 1:100/1.7 is an address of its own, so that it stores what
  // comes for it rather than route it on.
  prefs.replace(prefs.find("AKA 2:200/1.0\n"), 14, "AKA 2:200/1.0\nAKA 1:100/1.0\nAKA 1:100/1.7\n");
  ASSERT_TRUE(writeFileAtomically(path("cm.prefs"), prefs));
  const std::string sys = path("qv");
  // The settings name the outbound "out" relative to qv, where the programs are started. Creating
  // these directories makes qv itself as well.
  for (const char* d : {"qv/out.sq", "qv/files"}) std::filesystem::create_directories(path(d));
  ASSERT_TRUE(writeFileAtomically(path("qv/files/report.txt"), "the report\n"));
  ASSERT_TRUE(writeFileAtomically(path("qv/QUORVEL.CFG"),
                                  "Address 2:240/1\noutbound out\nloglevel 2\nNETAREA NETMAIL netmail -$\n"
                                  "Node 2:200/1\nRoute F 2:200/1 2:200/*.*\n"));
  // args is passed to the shell unchanged, so callers quote it. Standard input is /dev/null, which
  // leaves the message text empty.
  auto post = [&](const std::string& args) {
    const std::string cmd = "cd " + shellQuote(sys) + " && " + shellQuote(std::string(QV_BIN_DIR) + "/qvbase") +
                            " post netmail --zone 2 --serial msgid --from 'Joe Point' --to 'Test Sysop' " + args +
                            " </dev/null >/dev/null";
    EXPECT_EQ(Env::get().runCommand(cmd), 0) << args;
  };
  post("--orig 2:240/1.3 --dest 2:200/1 --attr local,fileattach --subject " + shellQuote(path("qv/files/report.txt")));
  post("--orig 2:240/1 --dest 1:100/1.7 --attr local,crash --subject 'To the other zone'");
  ASSERT_EQ(Env::get().runCommand("cd " + shellQuote(sys) + " && " + shellQuote(std::string(QV_BIN_DIR) + "/quorvel") +
                                  " route pack >qv.out 2>&1"),
            0);
  // PACK put the bare packets into the outbound (zone 1 in its own directory).
  int packets = 0;
  // The suffix of the second directory is the zone as three hex digits: zone 1 gives ".001".
  for (const char* d : {"qv/out", "qv/out.001"}) {
    for (const std::string& f : Env::get().findFiles(path(d), "*.pkt")) {
      // Copied and not moved, so our outbound stays as PACK left it.
      ASSERT_TRUE(writeFileAtomically(path("in/" + f), read(std::string(d) + "/" + f)));
      ++packets;
    }
  }
  ASSERT_EQ(packets, 2) << read("qv/QUORVEL.LOG");
  // The flow file is named after net and node in hex: 200 is 00c8 and 1 is 0001. It lists the
  // attached file by its full path, whereas the subject that crashmail stores is the bare name.
  EXPECT_NE(read("qv/out/00c80001.flo").find(path("qv/files/report.txt")), std::string::npos);

  ASSERT_EQ(toss(), 0) << read("cm.out");
  const std::string log = read("cm.log");
  EXPECT_NE(log.find("Read messages:      2"), std::string::npos) << log;
  EXPECT_NE(log.find("Bad messages:      0"), std::string::npos) << log;
  EXPECT_TRUE(Env::get().findFiles(path("in"), "*").empty()) << "a packet was set aside";
  bool attach = false, otherZone = false;
  for (const std::string& f : msgFiles("msg/net")) {
    if (f.size() < 190) continue;
    const std::string subject = f.c_str() + 72;
    if (subject == "report.txt") {
      attach = true;
      // The sender is point 3, hence one FMPT. The destination has no point, so there must be no
      // TOPT.
      EXPECT_EQ(countOf(f, "\1" "FMPT 3\r"), 1u);
      EXPECT_EQ(countOf(f, "\1TOPT"), 0u);
      EXPECT_EQ(countOf(f, "\1INTL"), 0u) << "within zone 2";
    } else if (subject == "To the other zone") {
      otherZone = true;
      // INTL leaves out the points. The destination's 7 travels in TOPT, and the sender 2:240/1
      // has no point to put into FMPT.
      EXPECT_EQ(countOf(f, "\1INTL 1:100/1 2:240/1\r"), 1u);
      EXPECT_EQ(countOf(f, "\1TOPT 7\r"), 1u);
      EXPECT_EQ(countOf(f, "\1" "FMPT"), 0u);
    }
  }
  EXPECT_TRUE(attach) << read("cm.out");
  EXPECT_TRUE(otherZone) << read("cm.out");
}

// Our system 2:200/2, a link of crashmail's, exports what its sysop wrote
// into TEST.ECHO (SCAN) and bundles it with zip (PACK); crashmail unpacks
// the bundle with unzip and tosses it: each message lands in its area and
// goes on to the export node with our SEEN-BY and PATH.
TEST_F(CrashmailTest, CrashmailTossesWhatScanAndPackSent) {
  NEED_CRASHMAIL();
  if (Env::get().runCommand("command -v zip >/dev/null && command -v unzip >/dev/null") != 0)
    GTEST_SKIP() << "zip and unzip are not installed (scripts/install-deps)";
  std::string prefs = read("cm.prefs");
  // %a stands for the archive and %f for the file to pack; -j drops directories, so the packet is
  // unpacked under its bare name.
  prefs += "PACKER \"ZIP\" \"zip -j -q %a %f\" \"unzip -j -o -qq %a\" \"PK$03$04\"\n";
  ASSERT_TRUE(writeFileAtomically(path("cm.prefs"), prefs));

  const std::string qv = path("qv");
  for (const char* d : {"out", "out.sq", "msg"}) std::filesystem::create_directories(qv + "/" + d);
  ASSERT_TRUE(writeFileAtomically(qv + "/QUORVEL.CFG",
                                  std::string("Address 2:200/2\noutbound out\nloglevel 2\n"
                                              "NETAREA NETMAIL msg/netmail -$\nNode 2:200/1\n"
                                              "Defaultpacker ZIP\n") +
                                      systest::kZipArchiver));
  ASSERT_TRUE(writeFileAtomically(qv + "/areas.cfg", "ECHOAREA TEST.ECHO msg/echo -$ 2:200/1\n"));
  const std::vector<std::string> subjects = {"First of ours", "Second of ours"};
  for (const std::string& subject : subjects) {
    ASSERT_TRUE(writeFileAtomically(path("post.txt"), "Text of " + subject + "\n--- ours\n * Origin: Ours (2:200/2)\n"));
    ASSERT_EQ(Env::get().runCommand("cd " + shellQuote(qv) + " && " + shellQuote(systest::binary("qvbase")) +
                                    " post msg/echo --from Sysop --to All --subject " + shellQuote(subject) +
                                    " --orig 2:200/2 <" + shellQuote(path("post.txt")) + " >/dev/null"),
              0);
  }
  // SCAN must come first, as it writes the packets that PACK then bundles.
  systest::RunResult r = systest::runProgram(systest::binary("quorvel"), {"scan", "pack"}, qv, iDir);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> bundles;
  // Flow files such as .flo and .clo match "*.?lo" and are skipped, so what remains has to be the
  // single bundle holding both messages.
  for (const std::string& f : Env::get().findFiles(qv + "/out", "*"))
    if (!wildcardMatch("*.?lo", f)) bundles.push_back(f);
  ASSERT_EQ(bundles.size(), 1u) << test::fileBytes(qv + "/QUORVEL.LOG");
  ASSERT_TRUE(Env::get().rename(qv + "/out/" + bundles[0], path("in/" + bundles[0])));

  ASSERT_EQ(toss(), 0) << read("cm.out");
  std::string log = read("cm.log");
  EXPECT_NE(log.find("Read messages:      2"), std::string::npos) << log;
  EXPECT_NE(log.find("Bad messages:      0"), std::string::npos) << log;
  EXPECT_TRUE(Env::get().findFiles(path("in"), "*").empty()) << "crashmail left the bundle: " << read("cm.out");

  int stored = 0;
  // Each file adds one for each subject whose text it holds. The CR in the search string ties the
  // match to the end of the line.
  for (const std::string& f : msgFiles("msg/echo"))
    for (const std::string& subject : subjects) stored += f.find("Text of " + subject + "\r") != std::string::npos;
  EXPECT_EQ(stored, 2);
  auto out = Env::get().findFiles(path("pkt"), "*.pkt");
  ASSERT_EQ(out.size(), 1u) << read("cm.out");
  PacketFile pkt;
  ASSERT_TRUE(pkt.openForReading(path("pkt/" + out[0])));
  EXPECT_TRUE(pkt.destination() == NetAddr(2, 200, 3, 0));
  PackedMessage m;
  // The forwarded packet must hold the messages in the order they were posted.
  for (const std::string& subject : subjects) {
    ASSERT_EQ(readPackedMessage(pkt, m).iOutcome, ReadOutcome::kMessage);
    EXPECT_EQ(m.iAreaTag, "TEST.ECHO");
    EXPECT_EQ(m.iHeader.iSubject, subject);
    EXPECT_EQ(m.iBody, "Text of " + subject + "\r--- ours\r * Origin: Ours (2:200/2)");
    // We come first in the PATH and crashmail second, written "200/2 1" since both are in net 200.
    // SEEN-BY is sorted and also names the export node.
    EXPECT_EQ(m.getSeenByText(), "\rSEEN-BY: 200/1 2 3\r\1PATH: 200/2 1 \r");
  }
  EXPECT_EQ(readPackedMessage(pkt, m).iOutcome, ReadOutcome::kEnd);
}

}  // namespace
}  // namespace qv
