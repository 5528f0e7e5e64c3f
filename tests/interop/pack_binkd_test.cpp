// What PACK lists in the flow files, sent by a real binkd calling another
// on loopback: bundles made with zip and bare packets arrive whole.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/address.h"
#include "config/areas.h"
#include "config/sysconfig.h"
#include "interop/binkdpair.h"
#include "outbound/outbound.h"
#include "packet/pktmsg.h"
#include "platform/env.h"
#include "log/log.h"

namespace qv {
namespace {

using test::addr;

std::string text(const std::string& p) { return test::BinkdPair::readText(p); }

PackedMessage message(const std::string& subject, uint32_t attr) {
  PackedMessage m;
  m.iHeader.setSubject(subject.c_str());
  m.iHeader.setFrom("Joe Sysop");
  m.iHeader.setTo("All");
  m.iHeader.iAttr = attr;
  m.iAreaTag = "FIDO.TEST";
  m.iBody = std::string(3000, 'x') + "\r * Origin: loopback (2:5020/1)";
  return m;
}

TEST(Binkd, SendsTheBundlesAndPacketsThatPackListed) {
  if (test::BinkdPair::findBinkd().empty()) {
    GTEST_SKIP() << "binkd is not installed (Debian package binkd; scripts/install-deps installs it)";
  }
  if (!Env::host().isFile("/usr/bin/zip") || !Env::host().isFile("/usr/bin/unzip")) {
    GTEST_SKIP() << "zip and unzip are not installed (scripts/install-deps)";
  }
  test::TempDir root("qv-pack");
  ASSERT_FALSE(root.path().empty());
  test::BinkdPair pair(root.path());
  test::ShowLogsOnFailure showLogs(pair);
  ASSERT_TRUE(pair.start()) << pair.error();
  openLog(root / "qv.log");

  // Quorvel at A, 2:5020/1, packing into the outbound A's binkd reads.
  SystemConfig cfg;
  ASSERT_TRUE(cfg.iMainAddress.parse("2:5020/1"));
  cfg.iAkas.insert(std::make_unique<NetAddr>(cfg.iMainAddress));
  cfg.iOutbound = pair.a("/outb");
  findOrCreateNode(cfg.iLinks, addr("2:5020/2")).setPacketPassword("pw1");
  findOrCreateNode(cfg.iLinks, addr("2:5020/2.1"));
  auto zip = std::make_unique<ArchiverDef>("ZIP");
  zip->iAdd = "zip -j -q %a %f";
  cfg.iArchivers.insert(std::move(zip));
  cfg.iDefaultPacker = "ZIP";
  ASSERT_TRUE(Env::host().makeDir(pair.a("/outb.sq")));

  Area area("FIDO.TEST");
  Outbound out(cfg);
  struct Copy {
    const char* dest;
    uint32_t attr;
    PacketKind kind;
  } copies[] = {
      {"2:5020/2", 0, PacketKind::kBundled},       // a bundle
      {"2:5020/2", 0x0002, PacketKind::kBundled},  // a crash bundle
      {"2:5020/2", 0x0200, PacketKind::kBare},     // a hold bare packet
      {"2:5020/2.1", 0, PacketKind::kBundled},     // a bundle in the point directory
      {"1:105/42", 0, PacketKind::kBundled},       // no link: a bare packet in zone 1
  };
  ::testing::internal::CaptureStdout();
  int n = 0;
  for (const Copy& c : copies) {
    ASSERT_TRUE(out.writeToOutbound(message("m" + std::to_string(n++), c.attr), area, addr(c.dest), c.kind).isOk());
  }
  out.reloadPacketRegistry();
  // The packets as PACK finds them.
  std::multiset<std::string> packets;
  for (const DirEntry& e : Env::host().listDir(pair.a("/outb.sq"))) packets.insert(text(pair.a("/outb.sq/" + e.name)));
  ASSERT_EQ(packets.size(), std::size(copies));
  out.packOutbound();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(Env::host().listDir(pair.a("/outb.sq")).empty());
  for (const char* flow : {"/outb/139c0002.flo", "/outb/139c0002.clo", "/outb/139c0002.hlo",
                           "/outb/139c0002.pnt/00000001.flo", "/outb.001/0069002a.flo"}) {
    EXPECT_NE(text(pair.a(flow)), "") << flow;
  }

  EXPECT_EQ(pair.poll(), 0) << pair.clientLog();
  // Everything arrived in B's secure inbound; a bundle holds its packet.
  std::multiset<std::string> arrived;
  int bundles = 0;
  for (const DirEntry& e : Env::host().listDir(pair.b("/inb"))) {
    std::string p = pair.b("/inb/" + e.name);
    if (wildcardMatch("*.pkt", e.name)) {
      arrived.insert(text(p));
    } else {
      ++bundles;
      std::string inner = root / "inner.pkt";
      ASSERT_EQ(Env::host().runCommand("unzip -p " + shellQuote(p) + " > " + shellQuote(inner)), 0) << e.name;
      arrived.insert(text(inner));
    }
  }
  EXPECT_EQ(bundles, 3);
  EXPECT_EQ(arrived, packets) << pair.clientLog();
  // Sent with '^': gone from A's outbound, flow files and all.
  for (const char* dir : {"/outb", "/outb/139c0002.pnt", "/outb.001"}) {
    for (const DirEntry& e : Env::host().listDir(pair.a(dir))) {
      EXPECT_TRUE(e.isDir) << dir << "/" << e.name;
    }
  }
  closeLog();
}

}  // namespace
}  // namespace qv
