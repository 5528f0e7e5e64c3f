// Every file name the system makes or recognises, byte for byte: the mailer
// and other tossers read these names, case included.
#include "addr/filenames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "common/address.h"
#include "common/tempdir.h"

namespace qv {
namespace {

using test::addr;

// Folds the verdict of parseWorkPacketName and both of its out-parameters into one string, so that
// a table row can check all three with a single comparison. A refused name gives "-". An accepted
// one gives its flavour and its kind: "6955b900.hkt" reads as "H bare", which also pins that the
// flavour comes back in upper case whatever the case of the name.
std::string workReading(const std::string& name) {
  char flavour = 0;
  // Has no value until the parser accepts a name, so it may be read only after the check below has
  // let the name through.
  PacketKind kind;
  if (!parseWorkPacketName(name, &flavour, &kind)) return "-";
  // The flavour has to become a std::string first: a bare char added to a literal would only move
  // the pointer into that literal. The parentheses matter too, since + binds tighter than == and
  // ?:. Any kind other than kBare reads as bundled.
  return std::string(1, flavour) + (kind == PacketKind::kBare ? " bare" : " bundled");
}

// Prints a counter as a plain number, without the eight-digit padding a file name gives it. A row
// thus shows the value that was parsed and not a name made from it: "12g4.pkt" stops at the g and
// gives "12", and "ABCDEF12.pkt" gives "abcdef12", since the case of the digits is lost in the
// number.
std::string hex(unsigned long v) {
  // A 64-bit unsigned long takes at most 16 hex digits and the closing NUL, 17 bytes, so the text
  // is never cut.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lx", v);
  return buf;
}

// Turns a yes-or-no check into text, so that such checks fit the same string table as the names.
// The word for yes comes from the row, and a failure then reads "packet" against "-" where a bool
// would say only true or false. The "-" for no is the same mark workReading gives for a refused
// name.
std::string yesNo(bool yes, const char* what) { return yes ? what : "-"; }

// One table holds all the cases, and the loop at the end runs them. Many rows sit on a limit:
// numbers wider than their field keep their low digits, so 0xfffffffe + 2 becomes "00000000.pkt"
// and net 0x1abcd becomes "abcd". Net and node are written in hex, four digits each: 2:240/95 is
// 0xf0 and 0x5f, hence "00f0005f". Weekdays count from Sunday as 0, so 2 gives "tu". A changed
// expectation here means a changed name on disk, which other programs read.
TEST(FileNames, EveryNameMadeAndRead) {
  // Declared first so that it is destroyed last: the lambda below holds a reference to it, and the
  // rows use that lambda and the names built from it.
  test::TempDir dir;
  // The / is applied before the +, so rest is appended as plain text with no separator of its own.
  // That lets one helper make both shapes: out("/00f00005.flo") lies inside outb, while
  // out(".001") is a directory named outb.001 beside it.
  const auto out = [&](const std::string& rest = "") { return dir / "outb" + rest; };
  // With 2 given here, addresses of zone 2 stay in outb itself, and other zones go to a sibling
  // directory with the zone in hex, at least three digits: zone 1 gives outb.001, zone 10 gives
  // outb.00a and zone 0x1000 gives outb.1000. Changing this number would move the expected paths
  // of the flow file, busy flag, directory and free bundle rows.
  OutboundNames names(out(), 2);
  struct Row {
    // Only a label for the failure message. Rows of a group share it, so the two compared strings
    // are what tells them apart.
    const char* form;
    // The call is stored and not made until the loop. A std::function gives one type to lambdas
    // that capture nothing and to those that capture names by reference, and the latter are valid
    // only while this test's locals live.
    std::function<std::string()> name;
    // Worked out while the table is built, before any of the calls run. Paths go through out as
    // well, so they hold wherever the temporary directory happens to be.
    std::string expected;
  } rows[] = {
      // Packets being filled in the work directory.
      {"work packet", [] { return workPacketName(0x6955b900, 'O', PacketKind::kBundled); }, "6955b900.OUT"},
      {"work packet", [] { return workPacketName(0x1f, 'C', PacketKind::kBundled); }, "0000001f.CUT"},
      {"work packet", [] { return workPacketName(0x1f, 'H', PacketKind::kBare); }, "0000001f.HKT"},
      {"work packet", [] { return workPacketName(0x123456789abul, 'O', PacketKind::kBare); }, "456789ab.OKT"},
      {"work reading", [] { return workReading("6955b900.OUT"); }, "O bundled"},
      {"work reading", [] { return workReading("6955b900.hkt"); }, "H bare"},
      {"work reading", [] { return workReading("6955b900.cUt"); }, "C bundled"},
      {"work reading", [] { return workReading("anything.OKT"); }, "O bare"},
      {"work reading", [] { return workReading(".HUT"); }, "H bundled"},
      {"work reading", [] { return workReading("6955b900.UT"); }, "-"},
      {"work reading", [] { return workReading("6955b900.OUT.bad"); }, "-"},
      // A packet renamed for bundling reads as one, of flavour P.
      {"work reading", [] { return workReading("6955b900.PKT"); }, "P bare"},
      {"work reading", [] { return workReading("6955b900.OUTX"); }, "-"},
      // The counter a name starts with.
      {"counter", [] { return hex(nameCounter("6955b900.OUT")); }, "6955b900"},
      {"counter", [] { return hex(nameCounter("ABCDEF12.pkt")); }, "abcdef12"},
      {"counter", [] { return hex(nameCounter("123456789.pkt")); }, "12345678"},
      {"counter", [] { return hex(nameCounter("12g4.pkt")); }, "12"},
      {"counter", [] { return hex(nameCounter("x1.pkt")); }, "0"},
      {"counter", [] { return hex(nameCounter("")); }, "0"},
      // Bare packets in the outbound and in the inbound: a counter, taken
      // from the packet's own name or from the clock, the next when taken.
      {"bare packet", [] { return barePacketName(nameCounter("0000abcd.OUT")); }, "0000abcd.pkt"},
      {"bare packet", [] { return barePacketName(nameCounter("0000abcd.HKT") + 1); }, "0000abce.pkt"},
      {"bare packet", [] { return barePacketName(nameCounter("fffffffe.OUT") + 2); }, "00000000.pkt"},
      {"bare packet", [] { return barePacketName(0x6955b900); }, "6955b900.pkt"},
      // A packet renamed for bundling, and how it comes back.
      {"bundling", [] { return bundlingName("/w/6955b900.OUT"); }, "/w/6955b900.PKT"},
      {"bundling", [] { return bundlingName("/w/6955b900.hkt"); }, "/w/6955b900.PKT"},
      {"moved back", [] { return workPacketName(nameCounter("0000abcd.PKT"), 'O', PacketKind::kBundled); },
       "0000abcd.OUT"},
      {"moved back", [] { return counterName(nameCounter("0000abcd.PKT") + 1, "OUT"); }, "0000abce.OUT"},
      {"moved back", [] { return counterName(0xabce, "HKT"); }, "0000abce.HKT"},
      // Packets to toss, or renamed for bundling.
      {"packet", [] { return yesNo(isPacketName("0000abcd.PKT"), "packet"); }, "packet"},
      {"packet", [] { return yesNo(isPacketName("0000abcd.pkt"), "packet"); }, "packet"},
      {"packet", [] { return yesNo(isPacketName("anything.Pkt"), "packet"); }, "packet"},
      {"packet", [] { return yesNo(isPacketName("0000abcd.txt"), "packet"); }, "-"},
      {"packet", [] { return yesNo(isPacketName("0000abcd.pkt.rest"), "packet"); }, "-"},
      {"packet", [] { return yesNo(isPacketName("0000abcd.PK"), "packet"); }, "-"},
      // What the outbound may hold of ours: bare packets and bundles.
      {"made here", [] { return yesNo(isMadeOutboundName("0000abcd.pkt"), "ours"); }, "ours"},
      {"made here", [] { return yesNo(isMadeOutboundName("00f0005f.mo0"), "ours"); }, "ours"},
      {"made here", [] { return yesNo(isMadeOutboundName("0000ABCD.pkt"), "ours"); }, "-"},
      {"made here", [] { return yesNo(isMadeOutboundName("0000abcd.pkt1"), "ours"); }, "-"},
      {"made here", [] { return yesNo(isMadeOutboundName("000abcd.pkt"), "ours"); }, "-"},
      {"made here", [] { return yesNo(isMadeOutboundName("0000abcdXpkt"), "ours"); }, "-"},
      // The rest of a packet whose toss stopped.
      {"rest", [] { return restPacketName("/in/00000001.pkt"); }, "/in/00000001.pkt.rest"},
      {"rest", [] { return yesNo(isRestPacketName("00000001.PKT.rest"), "rest"); }, "rest"},
      {"rest", [] { return yesNo(isRestPacketName("00000001.pkt.REST"), "rest"); }, "rest"},
      {"rest", [] { return yesNo(isRestPacketName("00000001.rest"), "rest"); }, "-"},
      {"rest", [] { return yesNo(isRestPacketName("00000001.PKT.rest.1"), "rest"); }, "-"},
      // Set aside in the work directory.
      {"set aside", [] { return workAsideName("6955b900.OUT", 0); }, "6955b900.OUT.bad"},
      {"set aside", [] { return workAsideName("6955b900.hkt", 1); }, "6955b900.hkt.1.bad"},
      {"set aside", [] { return workAsideName("6955b900.OUT", 10); }, "6955b900.OUT.10.bad"},
      {"set aside", [] { return workAsideName("/w/6955b900.OUT", 99); }, "/w/6955b900.OUT.99.bad"},
      {"set aside", [] { return workAsideName("/w/6955b900.OUT", 100); }, ""},
      // Set aside in the inbound: the extension replaced.
      {"inbound aside", [] { return inboundAsideName("/in/00000003.pkt", 0); }, "/in/00000003.BAD"},
      {"inbound aside", [] { return inboundAsideName("/in/00000003.pkt", 1); }, "/in/00000003.BA1"},
      {"inbound aside", [] { return inboundAsideName("/in/00000003.pkt", 9); }, "/in/00000003.BA9"},
      {"inbound aside", [] { return inboundAsideName("/in/00000003.pkt", 10); }, "/in/00000003.B10"},
      {"inbound aside", [] { return inboundAsideName("/in/00000003.pkt", 99); }, "/in/00000003.B99"},
      {"inbound aside", [] { return inboundAsideName("/in/00000003.pkt", 100); }, ""},
      {"inbound aside", [] { return inboundAsideName("secin/broken.fr0", 0); }, "secin/broken.BAD"},
      {"inbound aside", [] { return inboundAsideName("/in/a.b.PKT", 2); }, "/in/a.b.BA2"},
      {"inbound aside", [] { return inboundAsideName("/in/trailing.", 0); }, "/in/trailing.BAD"},
      {"inbound aside", [] { return inboundAsideName("/in/README", 0); }, ""},
      {"inbound aside", [] { return inboundAsideName("/in.d/README", 0); }, ""},
      // The notes of a hand-over, in any case.
      {"hand-over note", [] { return handOverNoteName("/w/6955b900.OUT"); }, "/w/6955b900.OUT.handover"},
      {"hand-over note", [] { return yesNo(isHandOverNoteName("6955b900.OUT.handover"), "note"); }, "note"},
      {"hand-over note", [] { return yesNo(isHandOverNoteName("6955b900.OUT.HANDOVER"), "note"); }, "note"},
      {"hand-over note", [] { return yesNo(isHandOverNoteName("6955b900.OUT.handover.x"), "note"); }, "-"},
      {"hand-over note", [] { return notedPacket("/w/6955b900.OUT.handover"); }, "/w/6955b900.OUT"},
      {"hand-over note", [] { return notedPacket("/w/6955b900.OUT.HANDOVER"); }, "/w/6955b900.OUT"},
      {"hand-over note", [] { return notedPacket("/w/6955b900.OUT"); }, ""},
      // Bundles: net and node in hex, the weekday's letters, a sequence.
      {"bundle", [] { return bundleName(0xf0, 0x5f, 1, '0'); }, "00f0005f.mo0"},
      {"bundle", [] { return bundleName(0xf0, 0x5f, 0, '9'); }, "00f0005f.su9"},
      {"bundle", [] { return bundleName(0x139c, 0x2, 6, '3'); }, "139c0002.sa3"},
      {"bundle", [] { return bundleName(0x1abcd, 0x10000, 4, '0'); }, "abcd0000.th0"},
      {"bundle", [] { return bundleName(1, 1, 5, '0'); }, "00010001.fr0"},
      {"bundle", [] { return bundleName(1, 1, 7, '0'); }, "00010001.??0"},
      {"bundle", [&] { return freeBundleName(names, addr("2:240/95.7"), 2); }, out("/00f0005f.pnt/00f0005f.tu0")},
      {"bundle", [&] { return freeBundleName(names, addr("1:105/42"), 3); }, out(".001/0069002a.we0")},
      // Bundles in the inbound, whatever their case and last character.
      {"bundle search", [] { return bundlePattern(0); }, "*.Su?"},
      {"bundle search", [] { return bundlePattern(1); }, "*.Mo?"},
      {"bundle search", [] { return bundlePattern(6); }, "*.Sa?"},
      {"bundle search", [] { return yesNo(isBundleName("00f0005f.mo0", 1), "bundle"); }, "bundle"},
      {"bundle search", [] { return yesNo(isBundleName("139C0002.MO9", 1), "bundle"); }, "bundle"},
      {"bundle search", [] { return yesNo(isBundleName("files.th0", 4), "bundle"); }, "bundle"},
      {"bundle search", [] { return yesNo(isBundleName("x.mox", 1), "bundle"); }, "bundle"},
      {"bundle search", [] { return yesNo(isBundleName("00f0005f.tu0", 1), "bundle"); }, "-"},
      {"bundle search", [] { return yesNo(isBundleName("x.mo", 1), "bundle"); }, "-"},
      {"bundle search", [] { return yesNo(isBundleName("x.mo01", 1), "bundle"); }, "-"},
      // Flow files, busy flags, point and zone directories.
      {"flow file", [&] { return names.flowFileName(addr("2:240/5"), 'O'); }, out("/00f00005.flo")},
      {"flow file", [&] { return names.flowFileName(addr("2:240/5"), 'N'); }, out("/00f00005.flo")},
      {"flow file", [&] { return names.flowFileName(addr("2:240/5"), 'F'); }, out("/00f00005.flo")},
      {"flow file", [&] { return names.flowFileName(addr("2:240/5"), 'C'); }, out("/00f00005.clo")},
      {"flow file", [&] { return names.flowFileName(addr("2:240/5"), 'h'); }, out("/00f00005.hlo")},
      {"flow file", [&] { return names.flowFileName(addr("2:240/5"), 'D'); }, out("/00f00005.dlo")},
      {"flow file", [&] { return names.flowFileName(addr("2:240/5.7"), 'O'); }, out("/00f00005.pnt/00000007.flo")},
      {"flow file", [&] { return names.flowFileName(addr("1:105/42"), 'C'); }, out(".001/0069002a.clo")},
      {"flow file", [&] { return names.flowFileName(addr("10:1/1.1"), 'H'); }, out(".00a/00010001.pnt/00000001.hlo")},
      {"busy flag", [&] { return names.busyFlagName(addr("2:240/5")); }, out("/00f00005.bsy")},
      {"busy flag", [&] { return names.busyFlagName(addr("2:240/5.7")); }, out("/00f00005.pnt/00000007.bsy")},
      {"busy flag", [&] { return names.busyFlagName(addr("2:65535/65535.65535")); }, out("/ffffffff.pnt/0000ffff.bsy")},
      {"point directory", [&] { return names.outboundDirectory(addr("2:240/5.7")); }, out("/00f00005.pnt")},
      {"point directory", [&] { return names.outboundDirectory(addr("2:240/5")); }, out()},
      {"zone directory", [&] { return names.zoneDirectory(2); }, out()},
      {"zone directory", [&] { return names.zoneDirectory(1); }, out(".001")},
      {"zone directory", [&] { return names.zoneDirectory(0xabc); }, out(".abc")},
      {"zone directory", [&] { return names.zoneDirectory(0x1000); }, out(".1000")},
  };
  // EXPECT_EQ records a mismatch and goes on, so one run reports every wrong name; an ASSERT would
  // stop at the first. Each row is taken by reference, which spares copying its function and
  // strings.
  for (const Row& r : rows) EXPECT_EQ(r.name(), r.expected) << r.form;
}

}  // namespace
}  // namespace qv
