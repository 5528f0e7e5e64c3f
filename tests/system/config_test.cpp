// The configuration over a whole run of quorvel: the main file named by
// QUORVEL with its includes, the areas file read after it and rewritten at
// the end of the run.
#include <string>
#include <vector>

#include "config/reader.h"
#include "config/sysconfig.h"
#include "systest.h"

namespace qv::systest {
namespace {

// The AKAs come in by a full path, so that the test itself can read the
// areas back from its own directory.
std::string mainText(const std::string& akas) {
  return "; the main file\n"
         "Address 2:240/1\n"
         "include " + akas + "\n"
         "include sub/links.cfg\n"
         "KillBlank\n"
         "AreasCfg areas.cfg\n";
}

const char* kAreas =
    "; echo areas of this system\n"
    "NETAREA NETMAIL mail/netmail -$\n"
    "ECHOAREA ZULU mail/zulu -$ -$d30 -$m500 -$s20 -p2:240/2 -l3 -gA -+2:240/2.7 -x2:240/6 -!3:1/1 2:240/5 6 .1 1:1/1\n"
    "ECHOAREA \"Alpha Talk\" \"mail/alpha talk\" -d\"Talk about everything, caf\xc3\xa9\" -lr2 -lw9 2:240/5\n"
    "ECHOAREA mike mail/mike 2:240/6\n";

std::string areaText(const Area& a) {
  std::string s = std::string(areaKindName(a.iKind)) + "|" + a.iTag + "|" + a.iPath + "|" +
                  std::to_string(static_cast<int>(a.iBaseType)) + "|" + a.iAka.toString() + "|" + std::to_string(a.iReadLevel) + "|" +
                  std::to_string(a.iWriteLevel) + "|" + std::to_string(static_cast<int>(a.iGroup)) + "|" +
                  std::to_string(a.iRetentionDays) + "|" + std::to_string(a.iMaxMessages) + "|" +
                  std::to_string(a.iMaxMessages != 0 ? a.iSkipMessages : 0) + "|" + a.iDescription + "|";
  for (const NetAddrTree* set : {&a.iLinks, &a.iReadOnlyLinks, &a.iPlusList, &a.iBangList}) {
    for (NetAddrTreeIterator it(*set); it.valid(); it.next()) s += it.current()->toString() + ",";
    s += "|";
  }
  return s;
}

// The echo areas a set of files gives, one text per area in list order.
std::vector<std::string> echoAreasOf(const std::vector<std::string>& files) {
  SystemConfig cfg;
  ::testing::internal::CaptureStdout();
  for (const std::string& f : files) readConfigFile(cfg, f);
  ::testing::internal::GetCapturedStdout();
  std::vector<std::string> out;
  for (AreaListIterator it(cfg.iEchoAreas); it.valid(); it.next()) out.push_back(areaText(*it.current()));
  return out;
}

class ConfigRunTest : public SystemTest {
 protected:
  void putSystem() {
    put("main.cfg", mainText(path("sub/akas.cfg")));
    put("sub/akas.cfg", "Aka 2:240/2\nAka 1:1/1\n");
    put("sub/links.cfg", "Node 2:240/5 -pwd:secret\nNode 6 -l5\nNode 2:240/5 -lr\n");
    put("areas.cfg", kAreas);
  }
};

TEST_F(ConfigRunTest, AreasFileHoldsTheEchoAreasInTagOrderAfterARun) {
  putSystem();
  std::vector<std::string> before = echoAreasOf({path("main.cfg"), path("areas.cfg")});
  ASSERT_EQ(before.size(), 3u);

  RunResult r = quorvel({"link"}, {"QUORVEL=main.cfg"});
  EXPECT_EQ(r.exitCode, 0);
  // Configuration messages come before the log opens, with file and line.
  EXPECT_EQ(r.out.rfind("sub/links.cfg (Line 3): Invalid switch: '-lr'\n"
                        "main.cfg (Line 5): Unknown Keyword 'KillBlank'\n"
                        "Logfile: QUORVEL.LOG\n",
                        0),
            0u)
      << r.out;

  EXPECT_EQ(get("areas.cfg"),
            "ECHOAREA \"Alpha Talk\" \"mail/alpha talk\" -p2:240/1 -d\"Talk about everything, caf\xc3\xa9\" "
            "-lr2 -lw9 5 \n"
            "ECHOAREA mike mail/mike -p2:240/1 6 \n"
            "ECHOAREA ZULU mail/zulu -$ -$d30 -$m500 -$s20 -p2:240/2 -l3 -gA -+.7 -x6 -!3:1/1 1:1/1 2:240/5 6 "
            ".1 \n");
  std::vector<std::string> after = echoAreasOf({path("main.cfg"), path("areas.cfg")});
  EXPECT_EQ(after, before);

  // A second run writes the same file again.
  std::string once = get("areas.cfg");
  quorvel({"link"}, {"QUORVEL=main.cfg"});
  EXPECT_EQ(get("areas.cfg"), once);
}

TEST_F(ConfigRunTest, VariableNameIsCaseBlind) {
  putSystem();
  RunResult r = quorvel({"link"}, {"quorvel=main.cfg"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(get("areas.cfg").rfind("ECHOAREA \"Alpha Talk\"", 0), 0u) << get("areas.cfg");
}

TEST_F(ConfigRunTest, QuorvelCfgInTheCurrentDirectory) {
  putSystem();
  put("QUORVEL.CFG", mainText(path("sub/akas.cfg")));
  RunResult r = quorvel({"link"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(get("areas.cfg").find("NETAREA"), std::string::npos) << get("areas.cfg");
}

TEST_F(ConfigRunTest, NoConfigurationLeavesTheAreasFileAlone) {
  put("areas.cfg", kAreas);
  RunResult missing = quorvel({"link"}, {"QUORVEL=nowhere.cfg"});
  EXPECT_EQ(missing.exitCode, 0);
  // The areas file is still read (its default name), so its own lines are
  // reported, but it is not written.
  EXPECT_EQ(missing.out.rfind("areas.cfg (Line 3): Not a system address: '-p2:240/2'\nLogfile: QUORVEL.LOG\n", 0),
            0u)
      << missing.out;
  EXPECT_EQ(get("areas.cfg"), kAreas);

  RunResult none = quorvel({"link"});  // no variable, no QUORVEL.CFG
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(get("areas.cfg"), kAreas);

  put("main.cfg", "; no Address line\nAreasCfg areas.cfg\n");
  quorvel({"link"}, {"QUORVEL=main.cfg"});
  EXPECT_EQ(get("areas.cfg"), kAreas);
}

}  // namespace
}  // namespace qv::systest
