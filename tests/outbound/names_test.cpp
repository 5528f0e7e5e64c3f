// Every file name the system makes or recognises, byte for byte: the mailer
// and other tossers read these names, case included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "config/sysconfig.h"
#include "outbound/compress.h"
#include "outbound/flowfile.h"
#include "outbound/handover.h"
#include "outbound/outbtest.h"
#include "outbound/registry.h"

namespace qv {
namespace {

using test::addr;

class NameFormsTest : public test::OutboundTest {
 public:
  // The name a packet of the work directory gets in the outbound of
  // 2:240/5, with the names in taken lying there already.
  std::string movedOut(const std::string& packet, const std::vector<std::string>& taken) {
    freshDirs();
    for (const std::string& t : taken) EXPECT_TRUE(writeFileAtomically(out("/" + t), "taken"));
    EXPECT_TRUE(writeFileAtomically(work("/" + packet), "packet"));
    std::string keptAs;
    ::testing::internal::CaptureStdout();
    HandOver h = moveToOutbound(handOverPlace(iCfg), addr("2:240/5"), work("/" + packet), 'O', ' ', &keptAs);
    ::testing::internal::GetCapturedStdout();
    if (h != HandOver::Done) return "<kept " + keptAs + ">";
    return newName(out(), taken, {"00f00005.flo"});
  }
  // The name a packet renamed for bundling gets back in the work
  // directory, with the names in taken lying there already.
  std::string movedBack(const std::string& renamed, const std::vector<std::string>& taken) {
    freshDirs();
    for (const std::string& t : taken) EXPECT_TRUE(writeFileAtomically(work("/" + t), "taken"));
    EXPECT_TRUE(writeFileAtomically(work("/" + renamed), "packet"));
    recoverHandOvers(handOverPlace(iCfg));
    if (Env::host().exists(work("/" + renamed))) return "<left>";
    return newName(work(), taken, {});
  }
  // The name a work file without a readable header is set aside under.
  std::string setAside(const std::string& packet, const std::vector<std::string>& taken) {
    freshDirs();
    for (const std::string& t : taken) EXPECT_TRUE(writeFileAtomically(work("/" + t), "taken"));
    EXPECT_TRUE(writeFileAtomically(work("/" + packet), "short"));
    Outbound o(iCfg);
    o.reloadPacketRegistry();
    return newName(work(), taken, {});
  }
  // Whether a hand-over note of this name is read (and then removed) when
  // the registry is rebuilt.
  std::string noteRead(const std::string& note) {
    freshDirs();
    EXPECT_TRUE(writeFileAtomically(work("/" + note), "not whole"));
    recoverHandOvers(handOverPlace(iCfg));
    return Env::host().exists(work("/" + note)) ? "-" : "note";
  }

  // The one name in dir that is neither taken nor expected; "<none>" or
  // "<several>" otherwise.
  static std::string newName(const std::string& dir, const std::vector<std::string>& taken,
                             const std::vector<std::string>& expected) {
    std::string found;
    for (const std::string& n : names(dir)) {
      if (std::find(taken.begin(), taken.end(), n) != taken.end()) continue;
      if (std::find(expected.begin(), expected.end(), n) != expected.end()) continue;
      if (!found.empty()) return "<several>";
      found = n;
    }
    return found.empty() ? "<none>" : found;
  }
};

std::string workReading(const std::string& name) {
  char flavour = 0;
  PacketKind kind;
  if (!parseWorkPacketName(name, &flavour, &kind)) return "-";
  return std::string(1, flavour) + (kind == PacketKind::Bare ? " bare" : " bundled");
}

std::string hex(unsigned long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lx", v);
  return buf;
}

TEST_F(NameFormsTest, EveryNameMadeAndRead) {
  OutboundNames names(out(), 2);
  struct Row {
    const char* form;
    std::function<std::string()> name;
    std::string expected;
  } rows[] = {
      // Packets being filled in the work directory.
      {"work packet", [] { return workPacketName("", 0x6955b900, 'O', PacketKind::Bundled); }, "6955b900.OUT"},
      {"work packet", [] { return workPacketName("", 0x1f, 'C', PacketKind::Bundled); }, "0000001f.CUT"},
      {"work packet", [] { return workPacketName("", 0x1f, 'H', PacketKind::Bare); }, "0000001f.HKT"},
      {"work packet", [] { return workPacketName("", 0x123456789abul, 'O', PacketKind::Bare); }, "456789ab.OKT"},
      {"work packet", [&] { return workPacketName(work(), 1, 'O', PacketKind::Bundled); }, work("/00000001.OUT")},
      {"work reading", [] { return workReading("6955b900.OUT"); }, "O bundled"},
      {"work reading", [] { return workReading("6955b900.hkt"); }, "H bare"},
      {"work reading", [] { return workReading("6955b900.cUt"); }, "C bundled"},
      {"work reading", [] { return workReading("anything.OKT"); }, "O bare"},
      {"work reading", [] { return workReading(".HUT"); }, "H bundled"},
      {"work reading", [] { return workReading("6955b900.UT"); }, "-"},
      {"work reading", [] { return workReading("6955b900.OUT.bad"); }, "-"},
      {"work reading", [] { return workReading("6955b900.PKT"); }, "P bare"},
      {"work reading", [] { return workReading("6955b900.OUTX"); }, "-"},
      // The counter a name starts with.
      {"counter", [] { return hex(leadingCounter("6955b900.OUT")); }, "6955b900"},
      {"counter", [] { return hex(leadingCounter("ABCDEF12.pkt")); }, "abcdef12"},
      {"counter", [] { return hex(leadingCounter("123456789.pkt")); }, "12345678"},
      {"counter", [] { return hex(leadingCounter("12g4.pkt")); }, "12"},
      {"counter", [] { return hex(leadingCounter("x1.pkt")); }, "0"},
      {"counter", [] { return hex(leadingCounter("")); }, "0"},
      // Bare packets in the outbound: their own counter, else the next free.
      {"bare packet", [&] { return movedOut("0000abcd.OUT", {}); }, "0000abcd.pkt"},
      {"bare packet", [&] { return movedOut("0000abcd.HKT", {"0000abcd.pkt"}); }, "0000abce.pkt"},
      {"bare packet", [&] { return movedOut("fffffffe.OUT", {"fffffffe.pkt", "ffffffff.pkt"}); }, "00000000.pkt"},
      // A packet renamed for bundling comes back under a work name.
      {"moved back", [&] { return movedBack("0000abcd.PKT", {}); }, "0000abcd.OUT"},
      {"moved back", [&] { return movedBack("0000abcd.pkt", {}); }, "0000abcd.OUT"},
      {"moved back", [&] { return movedBack("0000abcd.PKT", {"0000abcd.OUT"}); }, "0000abce.OUT"},
      {"moved back", [&] { return movedBack("0000abcd.txt", {}); }, "<left>"},
      // A work file without a header is set aside.
      {"set aside", [&] { return setAside("6955b900.OUT", {}); }, "6955b900.OUT.bad"},
      {"set aside", [&] { return setAside("6955b900.hkt", {"6955b900.hkt.bad"}); }, "6955b900.hkt.1.bad"},
      {"set aside",
       [&] {
         std::vector<std::string> taken{"6955b900.OUT.bad"};
         for (int n = 1; n < 10; ++n) taken.push_back("6955b900.OUT." + std::to_string(n) + ".bad");
         return setAside("6955b900.OUT", taken);
       },
       "6955b900.OUT.10.bad"},
      // The notes of a hand-over, in any case.
      {"hand-over note", [&] { return noteRead("6955b900.OUT.handover"); }, "note"},
      {"hand-over note", [&] { return noteRead("6955b900.OUT.HANDOVER"); }, "note"},
      {"hand-over note", [&] { return noteRead("6955b900.OUT.handover.x"); }, "-"},
      // Bundles: net and node in hex, the weekday's letters, a sequence.
      {"bundle", [] { return bundleName("", 0xf0, 0x5f, 1, '0'); }, "00f0005f.mo0"},
      {"bundle", [] { return bundleName("", 0xf0, 0x5f, 0, '9'); }, "00f0005f.su9"},
      {"bundle", [] { return bundleName("", 0x139c, 0x2, 6, '3'); }, "139c0002.sa3"},
      {"bundle", [] { return bundleName("", 0x1abcd, 0x10000, 4, '0'); }, "abcd0000.th0"},
      {"bundle", [&] { return bundleName(out(), 1, 1, 5, '0'); }, out("/00010001.fr0")},
      {"bundle", [&] { return freeBundleName(names, addr("2:240/95.7"), 2); }, out("/00f0005f.pnt/00f0005f.tu0")},
      {"bundle", [&] { return freeBundleName(names, addr("1:105/42"), 3); }, out(".001/0069002a.we0")},
      // Flow files, busy flags, point and zone directories.
      {"flow file", [&] { return flowFileName(names, addr("2:240/5"), 'O'); }, out("/00f00005.flo")},
      {"flow file", [&] { return flowFileName(names, addr("2:240/5"), 'N'); }, out("/00f00005.flo")},
      {"flow file", [&] { return flowFileName(names, addr("2:240/5"), 'F'); }, out("/00f00005.flo")},
      {"flow file", [&] { return flowFileName(names, addr("2:240/5"), 'C'); }, out("/00f00005.clo")},
      {"flow file", [&] { return flowFileName(names, addr("2:240/5"), 'h'); }, out("/00f00005.hlo")},
      {"flow file", [&] { return flowFileName(names, addr("2:240/5"), 'D'); }, out("/00f00005.dlo")},
      {"flow file", [&] { return flowFileName(names, addr("2:240/5.7"), 'O'); }, out("/00f00005.pnt/00000007.flo")},
      {"flow file", [&] { return flowFileName(names, addr("1:105/42"), 'C'); }, out(".001/0069002a.clo")},
      {"flow file", [&] { return flowFileName(names, addr("10:1/1.1"), 'H'); }, out(".00a/00010001.pnt/00000001.hlo")},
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
  for (const Row& r : rows) EXPECT_EQ(r.name(), r.expected) << r.form;
}

}  // namespace
}  // namespace qv
