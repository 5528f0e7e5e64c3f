// TOSS of a real inbound with the quorvel executable: packets made by
// qvgen in the three directories it tosses, then the bases, the work
// directory, the packets set aside and the log looked at.
#include <unistd.h>

#include <string>
#include <vector>

#include "common/basereader.h"
#include "common/packetreader.h"
#include "systest.h"

namespace qv::systest {
namespace {

// Runs the built quorvel executable in a system directory on disk and judges a TOSS by what it
// leaves behind. SetUp writes config() and kAreas before each test; generate() then places packets
// with qvgen, quorvel() runs the toss, and base(), workPackets() and names() read back the message
// bases, the forwarded copies and the directory contents. Nothing is shared with the program in
// memory, so the checks rest on its exit code, its output, QUORVEL.LOG and those files.
std::string config() { return std::string(kTossSystem) + "Node 2:240/9 -pwd:THIRD\n"; }
// The short forms 7 and 9 take zone and net from 2:240/5 before them. LOCAL has no link besides
// 2:240/7, which sends its mail here, so tossing it yields no copies and the work directory holds
// FIDO.TEST copies alone.
const char kAreas[] =
    "ECHOAREA FIDO.TEST msg/fido -$ 2:240/5 7 9\n"
    "ECHOAREA LOCAL msg/local -$ 2:240/7\n";

using test::Copy;
using test::Stored;

class TossSystemTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    put("QUORVEL.CFG", config());
    put("areas.cfg", kAreas);
    for (const char* d : {"in", "secin", "out", "out.sq", "msg"}) ASSERT_TRUE(Env::host().makeDirs(path(d)));
  }

  // The target directory goes last on qvgen's command line, after the options; "." puts the packet
  // into the system's own directory. The packet's name comes from --first, padded to eight digits:
  // a1 becomes 000000a1.pkt.
  void generate(const std::string& where, const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back(path(where));
    RunResult r = runProgram(binary("qvgen"), all, dir(), root());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  std::vector<Stored> base(const std::string& name) { return test::readBase(path(name)); }
  // Every message of the work directory's packets.
  std::vector<Copy> workPackets() { return test::readPackets(path("out.sq"), "*"); }

  std::vector<std::string> names(const std::string& d) {
    // The order is that of listDir, and the tests compare whole vectors, so their expected names
    // stand in that same order.
    std::vector<std::string> out;
    for (const DirEntry& e : Env::host().listDir(path(d))) out.push_back(e.name);
    return out;
  }
};

TEST_F(TossSystemTest, AnInboundOfThreeDirectoriesIsTossedForwardedAndSetAside) {
  generate("secin", {"--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--messages", "4", "--areas",
                     "FIDO.TEST", "--replies", "--first", "a1"});
  // The password differs from the configured OTHER only in case and has to be accepted. Without
  // --areas the two messages are netmail and end up in msg/netmail.
  generate("in", {"--from", "2:240/7", "--to", "2:240/1", "--password", "other", "--messages", "2", "--first", "b1"});
  generate("in", {"--from", "2:240/5", "--to", "2:240/1", "--password", "GUESS", "--areas", "FIDO.TEST", "--first",
                  "c1"});
  // The password is right, so the packet is tossed, but UNKNOWN is not configured and this link
  // may not create areas; the message goes to the bad area.
  generate("in", {"--from", "2:240/9", "--to", "2:240/1", "--password", "THIRD", "--areas", "UNKNOWN", "--first",
                  "d1"});
  generate(".", {"--from", "2:240/7", "--to", "2:240/1", "--password", "OTHER", "--messages", "3", "--areas",
                 "LOCAL", "--first", "e1"});

  RunResult r = quorvel({"toss"});
  ASSERT_EQ(r.exitCode, 0);

  // Echomail: stored without its AREA line, with SEEN-BY and PATH, replies linked.
  std::vector<Stored> fido = base("msg/fido");
  ASSERT_EQ(fido.size(), 4u);
  for (const Stored& s : fido) {
    EXPECT_EQ(s.control.find("AREA:"), std::string::npos);
    EXPECT_NE(s.text.find("\rSEEN-BY: 240/5 7 9\r\x01PATH: 240/5 1 \r"), std::string::npos) << s.text;
  }
  // Every second message of the generator answers the one before it.
  EXPECT_EQ(fido[0].header.iReplyTo, 0u);
  // iReplyTo holds the parent's iUmsgId and the parent's iReplies[0] points back, so the link is
  // checked from both ends.
  EXPECT_EQ(fido[1].header.iReplyTo, fido[0].header.iUmsgId);
  EXPECT_EQ(fido[0].header.iReplies[0], fido[1].header.iUmsgId);
  EXPECT_EQ(fido[2].header.iReplyTo, 0u);
  EXPECT_EQ(fido[3].header.iReplyTo, fido[2].header.iUmsgId);
  EXPECT_EQ(base("msg/local").size(), 3u);

  // Copies for the two other links of FIDO.TEST, with their tag.
  std::vector<Copy> copies = workPackets();
  // Four messages for two links each make eight; the sender 2:240/5 gets nothing back.
  ASSERT_EQ(copies.size(), 8u);
  int to7 = 0, to9 = 0;
  for (const Copy& c : copies) {
    to7 += c.dest == NetAddr(2, 240, 7, 0);
    to9 += c.dest == NetAddr(2, 240, 9, 0);
    // rfind with position 0 tests for a prefix. The literal is split after \x01 because the A of
    // AREA would otherwise be read as another hex digit of the escape.
    EXPECT_EQ(c.control.rfind("\x01" "AREA:FIDO.TEST", 0), 0u) << c.control;
    EXPECT_EQ(c.seenBy, "\rSEEN-BY: 240/5 7 9\r\x01PATH: 240/5 1 \r");
  }
  EXPECT_EQ(to7, 4);
  EXPECT_EQ(to9, 4);

  // Netmail, and what came from a stranger for an unknown area.
  EXPECT_EQ(base("msg/netmail").size(), 2u);
  std::vector<Stored> bad = base("msg/bad");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].control.rfind("\x01" "AREA:UNKNOWN", 0), 0u);

  // Tossed packets are gone; the one with the wrong password is set aside.
  EXPECT_EQ(names("in"), std::vector<std::string>{"000000c1.BAD"});
  EXPECT_TRUE(names("secin").empty());
  EXPECT_FALSE(exists("000000e1.pkt"));

  const std::string log = get("QUORVEL.LOG");
  for (const char* line : {
           "Tossing packet './000000e1.pkt' from 2:240/7 to 2:240/1 (prot).",
           "Tossing packet 'secin/000000a1.pkt' from 2:240/5 to 2:240/1 (prot).",
           "Mail for Area 'FIDO.TEST' (Attr: 00)",
           "Tossing packet 'in/000000b1.pkt' from 2:240/7 to 2:240/1 (prot).",
           "NetMail (Attr: 01)",
           "Wrong password in PKT 'in/000000c1.pkt'.",
           "Paket in/000000c1.pkt renamed to in/000000c1.BAD.",
           "Tossing packet 'in/000000d1.pkt' from 2:240/9 to 2:240/1 (prot).",
           "2:240/9 not allowed to create new area.",
           "4 messages.",
       }) {
    EXPECT_NE(log.find(std::string("  ") + line + "\n"), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("GUESS"), std::string::npos);
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
  EXPECT_NE(r.out.find("Mail for Area 'LOCAL'\n"), std::string::npos);

  // A second TOSS finds nothing more to do.
  quorvel({"toss"});
  EXPECT_EQ(base("msg/fido").size(), 4u);
  EXPECT_EQ(workPackets().size(), 8u);
}

// Run as an unprivileged user, as the mailer's user would: root reads and
// deletes whatever it likes.
TEST_F(TossSystemTest, WhatTheRunMayNotReadOrDeleteIsLeftAsItIs) {
  if (getuid() != 0 || !Env::host().isFile("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  generate("secin", {"--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--areas", "FIDO.TEST",
                     "--first", "a1"});
  generate("secin", {"--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--areas", "FIDO.TEST",
                     "--first", "a2", "--seed", "2"});
  generate("in", {"--from", "2:240/7", "--to", "2:240/1", "--password", "OTHER", "--first", "b1"});
  std::string unreadable, locked;
  readWholeFile(path("secin/000000a1.pkt"), &unreadable);
  readWholeFile(path("in/000000b1.pkt"), &locked);
  const uint32_t nobody = 65534;
  // The unprivileged run has to pass through root() to reach dir(), and 0711 allows that without
  // letting it list the directory. The output files there are opened by the shell as root, before
  // setpriv changes the user.
  ASSERT_TRUE(Env::host().setFileMode(root(), 0711));
  RunResult chown = runProgram("/bin/chown", {"-R", "65534:65534", dir()}, dir(), root());
  ASSERT_EQ(chown.exitCode, 0) << chown.err;
  // This has to follow the recursive chown, which would otherwise hand the packet to the
  // unprivileged user. Owned by root with mode 0600, it cannot be read by the run.
  ASSERT_TRUE(Env::host().setFileOwner(path("secin/000000a1.pkt"), 0, 0));
  ASSERT_TRUE(Env::host().setFileMode(path("secin/000000a1.pkt"), 0600));
  // Deleting a file needs write permission on its directory, so 000000b1.pkt stays readable here
  // but cannot be removed.
  ASSERT_TRUE(Env::host().setFileMode(path("in"), 0555));
  RunResult r = runProgram("/usr/bin/setpriv",
                           {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody), "--clear-groups",
                            binary("quorvel"), "toss"},
                           dir(), root());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Env::host().setFileMode(path("in"), 0755);

  // 000000a2.pkt was tossed and is gone; the unreadable one keeps its .pkt name, so a later run
  // can try it again.
  EXPECT_EQ(names("secin"), std::vector<std::string>{"000000a1.pkt"});
  EXPECT_EQ(get("secin/000000a1.pkt"), unreadable);
  EXPECT_EQ(names("in"), std::vector<std::string>{"000000b1.pkt"});
  EXPECT_EQ(get("in/000000b1.pkt"), locked);
  EXPECT_EQ(base("msg/fido").size(), 1u) << "the readable packet was tossed";
  const std::string log = get("QUORVEL.LOG");
  EXPECT_NE(log.find("  Unable to open 'secin/000000a1.pkt'\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  Unable to toss the packets in 'in': its packets could not be deleted there.\n"),
            std::string::npos)
      << log;
}

bool haveZip() { return Env::host().runCommand("command -v zip >/dev/null && command -v unzip >/dev/null") == 0; }

TEST_F(TossSystemTest, BundlesMadeWithZipAreUnpackedAndTossedInTheSameRun) {
  if (!haveZip()) GTEST_SKIP() << "zip and unzip are not installed; scripts/install-deps installs them";
  put("QUORVEL.CFG", config() + kZipArchiver);
  // This directory is not one that is tossed, so the packets can reach the bases only through the
  // bundles.
  ASSERT_TRUE(Env::host().makeDirs(path("made")));
  generate("made", {"--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--messages", "3", "--areas",
                    "FIDO.TEST", "--first", "1"});
  generate("made", {"--from", "2:240/7", "--to", "2:240/1", "--password", "OTHER", "--messages", "2", "--areas",
                    "LOCAL", "--first", "2", "--seed", "2"});
  // A bundle for each weekday pattern that matters here, two with names a
  // shell would take for more than a name.
  const std::vector<std::string> bundles = {"00f0005f.mo0", "x';cd ..;touch PWNED;'.tu1", "-rf.we2"};
  for (size_t i = 0; i < bundles.size(); ++i) {
    RunResult z = runProgram("/usr/bin/zip", {"-j", "-q", path("b.zip"), path(i == 0 ? "made/00000001.pkt" : "made/00000002.pkt")},
                             dir(), root());
    ASSERT_EQ(z.exitCode, 0) << z.err;
    ASSERT_TRUE(Env::host().rename(path("b.zip"), path("secin/" + bundles[i])));
  }
  // A zip that is no mail, and a bundle that is damaged.
  RunResult z = runProgram("/usr/bin/zip", {"-j", "-q", path("secin/files.th0"), path("QUORVEL.CFG")}, dir(), root());
  ASSERT_EQ(z.exitCode, 0) << z.err;
  // The first four bytes match the IDENT of the ZIP archiver, so unpacking is tried and fails,
  // which leads to the renaming to broken.BAD.
  put("secin/broken.fr0", "PK\x03\x04 and then nothing");

  RunResult r = quorvel({"toss"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(base("msg/fido").size(), 3u);
  // Two bundles hold 00000002.pkt with its two messages, and the repeated ones are stored as well:
  // 2 + 2 = 4.
  EXPECT_EQ(base("msg/local").size(), 4u) << "the same packet came in two bundles";
  // A shell that took the second bundle's name as commands would have run its touch; both
  // directories are searched for the file.
  EXPECT_FALSE(exists("PWNED"));
  EXPECT_FALSE(exists("secin/PWNED"));
  EXPECT_EQ(names("secin"), (std::vector<std::string>{"broken.BAD", "files.th0"}));
  EXPECT_FALSE(exists(".quorvel-unpack"));
  const std::string log = get("QUORVEL.LOG");
  for (const char* line : {"Bundle 'secin/files.th0' holds no packet, left in place.",
                           "Unable to unpack 'secin/broken.fr0', renamed to 'secin/broken.BAD'.",
                           "Tossing packet './00000001.pkt' from 2:240/5 to 2:240/1 (prot)."}) {
    EXPECT_NE(log.find(std::string("  ") + line + "\n"), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(r.out.find("Extracting ZIP archive secin/00f0005f.mo0\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qv::systest
