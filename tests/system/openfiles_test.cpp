// More areas than the process may hold open: the bases used least recently
// are written out and closed to make room, so a toss under a low open-file
// limit stores every message once and empties the inbound.
#include <map>
#include <string>
#include <vector>

#include "common/basereader.h"
#include "common/packetreader.h"
#include "systest.h"

namespace qv::systest {
namespace {

constexpr int kAreas = 400;

std::string tag(int i) {
  char t[16];
  std::snprintf(t, sizeof t, "AREA%03d", i);
  return t;
}

class OpenFilesTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    put("QUORVEL.CFG", kTossSystem);
    std::string areas;
    for (int i = 0; i < kAreas; ++i) areas += "ECHOAREA " + tag(i) + " msg/" + tag(i) + " -$ 2:240/5 7\n";
    put("areas.cfg", areas);
    for (const char* d : {"in", "secin", "out", "out.sq", "msg"}) ASSERT_TRUE(Env::host().makeDirs(path(d)));
  }
};

TEST_F(OpenFilesTest, FourHundredAreasUnderALimitOf256AreEachTossedOnce) {
  std::string list;
  for (int i = 0; i < kAreas; ++i) list += (i ? "," : "") + tag(i);
  // Eight packets of a hundred messages: each area gets two.
  RunResult g = runProgram(binary("qvgen"),
                           {"--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--packets", "8",
                            "--messages", "100", "--areas", list, "--first", "5a000001", path("secin")},
                           dir(), root());
  ASSERT_EQ(g.exitCode, 0) << g.err;
  RunWrap wrap;
  wrap.setup = "ulimit -n 256";
  wrap.timeoutSeconds = 600;
  RunResult r = quorvel({"toss"}, {}, wrap);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string log = get("QUORVEL.LOG");
  EXPECT_EQ(log.find("too many open files"), std::string::npos) << log;
  EXPECT_TRUE(Env::host().listDir(path("secin")).empty()) << log;
  std::map<std::string, int> msgids;
  for (int i = 0; i < kAreas; ++i) {
    std::vector<test::Stored> stored = test::readBase(path("msg/" + tag(i)));
    EXPECT_EQ(stored.size(), 2u) << tag(i);
    for (const test::Stored& s : stored) {
      std::string id;
      if (getMsgId(s.control, &id)) ++msgids[id];
    }
  }
  EXPECT_EQ(msgids.size(), 800u);
  for (const auto& [id, n] : msgids) EXPECT_EQ(n, 1) << id;
  // The copies for 2:240/7, each once.
  std::map<std::string, int> copies = copyCounts(path("out.sq"));
  EXPECT_EQ(copies.size(), 800u);
  for (const auto& [copy, n] : copies) EXPECT_EQ(n, 1) << copy;
}

}  // namespace
}  // namespace qv::systest
