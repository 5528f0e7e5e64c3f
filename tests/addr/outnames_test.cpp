/*
 * Turns node and point addresses into outbound paths and bundle names, and checks both the text
 * and the disk. Tests build an OutboundNames over a temporary directory with home zone 2, ask it
 * for names and compare the results; asking for a name also creates the directories it lies in.
 * Where those requests matter, a recording Env is installed with ScopedEnv before the names are
 * asked for. The bundle test first occupies names on disk, since the search for a free one goes by
 * what exists there.
 */
#include "addr/filenames.h"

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
  // Wraps the host rather than faking it, so the directories asked for really appear and can be
  // checked afterwards.
  DirRecorder() : EnvWrapper(Env::host()) {}
  bool makeDir(const std::string& p) override {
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
  // Net and node are four hex digits each: 250/100 gives 00fa and 0064. A zone other than 2 adds a
  // suffix of at least three hex digits, so 10 gives .00a and 4096 gives .1000. A point moves the
  // name into the node's .pnt directory.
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
  // The zone directory stands beside the base path, not in it, yet the base is asked for first.
  // The .pnt directory lies inside the zone directory, so it has to come after it.
  EXPECT_EQ(rec.iMade, (std::vector<std::string>{out, out + ".001", out + ".001/00fa0064.pnt"}));
  for (const std::string& d : rec.iMade) EXPECT_TRUE(Env::host().isDirectory(d)) << d;

  // A node of the home zone passes only the base path; no point directory.
  rec.iMade.clear();
  EXPECT_EQ(names.busyFlagName(addr("2:250/100")), out + "/00fa0064.bsy");
  EXPECT_EQ(rec.iMade, std::vector<std::string>{out});
}

TEST(OutboundNames, TrailingSeparatorsAreDropped) {
  test::TempDir dir;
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
  // The result is dropped; the call is made for its side effect, which must be none while the base
  // path is empty.
  names.flowFileBase(addr("1:250/100.5"));
  EXPECT_TRUE(rec.iMade.empty());
}

TEST(BundleNames, SequenceAndCarries) {
  test::TempDir dir("qv-pack");
  OutboundNames names(dir / "out", 2);
  Env& env = Env::host();
  const int monday = 1;
  EXPECT_EQ(freeBundleName(names, addr("2:240/95"), monday), dir / "out/00f0005f.mo0");
  // Node 40000 is above 32767, so it carries although no file is in the way: net 5020 is 139c, the
  // next net is 139d, and the node becomes 0.
  EXPECT_EQ(freeBundleName(names, addr("2:5020/40000"), monday), dir / "out/139d0000.mo0");
  EXPECT_EQ(freeBundleName(names, addr("2:240/95"), 0), dir / "out/00f0005f.su0");
  EXPECT_EQ(freeBundleName(names, addr("2:240/95"), 6), dir / "out/00f0005f.sa0");
  // A point's bundles go into its directory and carry the boss's numbers.
  EXPECT_EQ(freeBundleName(names, addr("2:240/95.7"), monday), dir / "out/00f0005f.pnt/00f0005f.mo0");
  EXPECT_TRUE(env.isDirectory(dir / "out/00f0005f.pnt"));
  // Another zone, its own directory.
  EXPECT_EQ(freeBundleName(names, addr("1:105/42"), monday), dir / "out.001/0069002a.mo0");

  // Ten taken: node + 1 with sequence 0.
  for (char c = '0'; c <= '9'; ++c) ASSERT_TRUE(writeFileAtomically(dir / "out/00f0005f.mo" + std::string(1, c), "x"));
  // Node 95 is 5f, so the next one is 60. The first name tried there has sequence 0, which is
  // still free.
  EXPECT_EQ(freeBundleName(names, addr("2:240/95"), monday), dir / "out/00f00060.mo0");
  ASSERT_TRUE(writeFileAtomically(dir / "out/00f00060.mo0", "x"));
  EXPECT_EQ(freeBundleName(names, addr("2:240/95"), monday), dir / "out/00f00060.mo1");
  // Another weekday is free again.
  EXPECT_EQ(freeBundleName(names, addr("2:240/95"), 2), dir / "out/00f0005f.tu0");

  // Node 32767 carries to node 0 of the next net; net 32767 wraps to 0.
  for (char c = '0'; c <= '9'; ++c) ASSERT_TRUE(writeFileAtomically(dir / "out/00f07fff.mo" + std::string(1, c), "x"));
  // Net 240 is 00f0 and node 32767 is 7fff; the carry gives 00f1 and 0000, whose first sequence is
  // free.
  EXPECT_EQ(freeBundleName(names, addr("2:240/32767"), monday), dir / "out/00f10000.mo0");
  for (char c = '0'; c <= '9'; ++c) ASSERT_TRUE(writeFileAtomically(dir / "out/7fff7fff.mo" + std::string(1, c), "x"));
  EXPECT_EQ(freeBundleName(names, addr("2:32767/32767"), monday), dir / "out/00000000.mo0");
  // Anything under the name takes it, a directory too.
  ASSERT_TRUE(env.makeDir(dir / "out/00010001.mo0"));
  EXPECT_EQ(freeBundleName(names, addr("2:1/1"), monday), dir / "out/00010001.mo1");

  // Without an outbound the answer is an empty string, not a bundle name relative to the current
  // directory.
  EXPECT_EQ(freeBundleName(OutboundNames("", 2), addr("2:240/95"), monday), "");
}

}  // namespace
}  // namespace qv
