/*
 * Checks how an address becomes a path in the outbound, and which directories are created on the
 * way. The home zone uses the base path itself, other zones a sibling with the zone in hex as its
 * suffix, and points a directory named after their node. Asking for a name creates the directories
 * it needs, so the later tests put a recording environment in front of the real one and compare
 * the calls in order.
 */
#include "addr/outnames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/address.h"
#include "common/tempdir.h"
#include "platform/env.h"

namespace qv {
namespace {

using test::addr;

// Records every directory the builders ask for.
class DirRecorder : public EnvWrapper {
 public:
  // Calls go on to the host, so the directories really exist and can be checked afterwards.
  DirRecorder() : EnvWrapper(Env::host()) {}
  bool makeDir(const std::string& p) override {
    // Noted before the attempt, so a request that fails is recorded too.
    iMade.push_back(p);
    return EnvWrapper::makeDir(p);
  }
  bool makeDirs(const std::string& p) override {
    iMade.push_back(p);
    return EnvWrapper::makeDirs(p);
  }
  std::vector<std::string> iMade;
};

TEST(OutboundNames, NamesOfNodesPointsAndZones) {
  test::TempDir dir;
  const std::string out = dir / "outb";
  OutboundNames names(out, 2);
  struct Case {
    const char* address;
    const char* outboundDir;  // after the base path
    const char* base;
  } cases[] = {
      {"2:250/100", "", "/00fa0064"},
      {"1:250/100", ".001", ".001/00fa0064"},
      {"2:250/100.5", "/00fa0064.pnt", "/00fa0064.pnt/00000005"},
      {"1:105/42.7", ".001/0069002a.pnt", ".001/0069002a.pnt/00000007"},
      {"10:1/1", ".00a", ".00a/00010001"},
      {"4096:65534/65533.65532", ".1000/fffefffd.pnt", ".1000/fffefffd.pnt/0000fffc"},
      {"2:240/95", "", "/00f0005f"},
  };
  // Net 250 and node 100 are 00fa and 0064 in hex, which gives "00fa0064". Zone 10 becomes ".00a",
  // padded to three digits, while zone 4096 needs four and becomes ".1000".
  for (const Case& c : cases) {
    NetAddr a = addr(c.address);
    EXPECT_EQ(names.outboundDirectory(a), out + c.outboundDir) << c.address;
    EXPECT_EQ(names.flowFileBase(a), out + c.base) << c.address;
    EXPECT_EQ(names.busyFlagName(a), out + c.base + ".bsy") << c.address;
    EXPECT_TRUE(Env::host().isDirectory(out + c.outboundDir)) << c.address;
  }
  EXPECT_EQ(names.zoneDirectory(2), out);
  EXPECT_EQ(names.zoneDirectory(0x123), out + ".123");
}

TEST(OutboundNames, CreatesEachLevelInOrder) {
  test::TempDir dir;
  const std::string out = dir / "outb";
  DirRecorder rec;
  ScopedEnv scoped(rec);
  OutboundNames names(out, 2);
  EXPECT_EQ(names.flowFileBase(addr("1:250/100.5")), out + ".001/00fa0064.pnt/00000005");
  EXPECT_EQ(rec.iMade, (std::vector<std::string>{out, out + ".001", out + ".001/00fa0064.pnt"}));
  for (const std::string& d : rec.iMade) EXPECT_TRUE(Env::host().isDirectory(d)) << d;

  // A node of the home zone passes only the base path; no point directory.
  rec.iMade.clear();
  EXPECT_EQ(names.busyFlagName(addr("2:250/100")), out + "/00fa0064.bsy");
  EXPECT_EQ(rec.iMade, std::vector<std::string>{out});
}

TEST(OutboundNames, TrailingSeparatorsAreDropped) {
  test::TempDir dir;
  // With the separators kept, the zone suffix would land inside the base as "outb/.001".
  OutboundNames names(dir / "outb//", 2);
  EXPECT_EQ(names.base(), dir / "outb");
  EXPECT_EQ(names.zoneDirectory(1), dir / "outb.001");  // not the hidden outb/.001
  EXPECT_FALSE(Env::host().exists(dir / "outb/.001"));
}

TEST(OutboundNames, NoOutboundMakesNoDirectory) {
  DirRecorder rec;
  ScopedEnv scoped(rec);
  OutboundNames names("", 2);
  EXPECT_FALSE(names.configured());
  // An empty base must stop the creation here, or ".001" would appear in the current directory.
  names.flowFileBase(addr("1:250/100.5"));
  EXPECT_TRUE(rec.iMade.empty());
}

}  // namespace
}  // namespace qv
