// PACK through the quorvel executable, and the lock that keeps two runs
// apart.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/reader.h"
#include "config/sysconfig.h"
#include "outbound/archiving.h"
#include "packet/pktmsg.h"
#include "systest.h"

namespace qv::systest {
namespace {

bool haveZip() { return Env::host().isFile("/usr/bin/zip") && Env::host().isFile("/usr/bin/unzip"); }

// One packet's bytes, built with the packet layer: a header for orig ->
// dest and one message per subject.
std::string packetBytes(const char* orig, const char* dest, const std::vector<std::string>& subjects,
                        const std::string& scratch) {
  PacketFile pkt;
  pkt.newHeader();
  pkt.setOrigin(NetAddr(orig));
  pkt.setDestination(NetAddr(dest));
  EXPECT_TRUE(pkt.openForWriting(scratch));
  for (const std::string& s : subjects) {
    PackedMessage m;
    m.iHeader.setSubject(s.c_str());
    m.iHeader.setFrom("Joe Sysop");
    m.iHeader.setTo("All");
    m.iAreaTag = "FIDO.TEST";
    m.iBody = "Hello\r * Origin: test (2:240/1)";
    EXPECT_TRUE(writePackedMessage(pkt, m));
  }
  EXPECT_TRUE(pkt.close());
  std::string bytes;
  readWholeFile(scratch, &bytes);
  Env::host().remove(scratch);
  return bytes;
}

std::vector<std::string> subjectsOf(const std::string& path) {
  std::vector<std::string> out;
  PacketFile pkt;
  if (!pkt.openForReading(path)) return out;
  PackedMessage m;
  while (readPackedMessage(pkt, m).iOutcome == ReadOutcome::kMessage) out.push_back(m.iHeader.iSubject);
  return out;
}

// The example system's configuration, with its ZIP archiver, in a fresh
// directory.
class PackSystemTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    putExampleSystem();
  }
  std::string cfgEnv() const { return "QUORVEL=" + path("QUORVEL.CFG"); }
  RunResult run(const std::vector<std::string>& words) { return quorvel(words, {cfgEnv()}); }
  std::string scratch() const { return joinPath(root(), "scratch.pkt"); }
};

TEST_F(PackSystemTest, LeftoversOfAnInterruptedRunAreBundledWithZip) {
  if (!haveZip()) GTEST_SKIP() << "zip and unzip are not installed (scripts/install-deps)";
  // An interrupted run left an echomail packet for 2:240/5, a netmail
  // packet for it, and one for a node without a link record.
  const std::string echo = packetBytes("2:240/1", "2:240/5", {"first", "second"}, scratch());
  put("out.sq/3a2b1c00.OUT", echo);
  put("out.sq/3a2b1c01.CKT", packetBytes("2:240/1", "2:240/5", {"netmail"}, scratch()));
  put("out.sq/3a2b1c02.HUT", packetBytes("2:240/1", "2:250/9", {"nolink"}, scratch()));
  RunResult r = run({"pack"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Packing for 2:240/5\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Leave Mail for 2:240/5\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("2:250/9"), std::string::npos) << r.out;
  EXPECT_TRUE(Env::host().listDir(path("out.sq")).empty());

  // The bundle is listed for 2:240/5 with '^' and its full path, named
  // after today's weekday; unzip gives exactly the packet back.
  std::string flo = get("out/00f00005.flo");
  ASSERT_EQ(flo.substr(0, 1), "^") << flo;
  const std::string bundle = flo.substr(1, flo.size() - 2);
  EXPECT_EQ(bundle.rfind(path("out/00f00005."), 0), 0u) << bundle;
  EXPECT_EQ(flo.back(), '\n');
  std::string listing = joinPath(root(), "list.txt");
  ASSERT_EQ(Env::host().runCommand("unzip -Z1 " + shellQuote(bundle) + " >" + shellQuote(listing)), 0);
  std::string names;
  readWholeFile(listing, &names);
  EXPECT_EQ(names, "3a2b1c00.PKT\n");
  ASSERT_EQ(Env::host().runCommand("cd " + shellQuote(root()) + " && unzip -qq -o " + shellQuote(bundle)), 0);
  std::string inner;
  readWholeFile(joinPath(root(), "3a2b1c00.PKT"), &inner);
  EXPECT_EQ(inner, echo);
  EXPECT_EQ(subjectsOf(joinPath(root(), "3a2b1c00.PKT")), (std::vector<std::string>{"first", "second"}));
  // The bundle is recognised as the example's ZIP by its signature.
  SystemConfig cfg;
  ASSERT_TRUE(readConfigFile(cfg, path("QUORVEL.CFG")));
  const ArchiverDef* def = findArchiverFor(cfg, bundle);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->iName, "ZIP");

  // The bare packets, crash and hold.
  EXPECT_EQ(get("out/00f00005.clo"), "^" + path("out/3a2b1c01.pkt") + "\n");
  EXPECT_EQ(subjectsOf(path("out/3a2b1c01.pkt")), std::vector<std::string>{"netmail"});
  EXPECT_EQ(get("out/00fa0009.hlo"), "^" + path("out/3a2b1c02.pkt") + "\n");
  EXPECT_FALSE(exists("out/00f00005.bsy"));
}

TEST_F(PackSystemTest, AnEmptyWorkDirectoryCreatesNothing) {
  RunResult r = run({"pack", "pack"});
  EXPECT_EQ(r.out, "Logfile: QUORVEL.LOG\n");
  EXPECT_TRUE(Env::host().listDir(path("out")).empty());
  EXPECT_TRUE(Env::host().listDir(path("out.sq")).empty());
}

TEST_F(PackSystemTest, OneRunAtATime) {
  put("out.sq/3a2b1c00.OUT", packetBytes("2:240/1", "2:240/5", {"waiting"}, scratch()));
  put("files/news.zip", "PK");
  const std::string areas = get("areas.cfg") + "; kept as the sysop wrote it\n";
  put("areas.cfg", areas);
  std::unique_ptr<File> held;
  ASSERT_TRUE(Env::host().lockExclusive(path("quorvel.lck"), &held).isOk());

  // Another run holds the lock: only SEND is carried out, the work
  // directory and the areas file stay as they are.
  RunResult r = run({"toss", "pack", "send", path("files/news.zip"), "2:240/7"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Another run is active\n"), std::string::npos) << r.out;
  EXPECT_NE(get("QUORVEL.LOG").find("Another run is active"), std::string::npos);
  EXPECT_TRUE(exists("out.sq/3a2b1c00.OUT"));
  EXPECT_FALSE(exists("out/00f00005.flo"));
  EXPECT_EQ(get("out/00f00007.flo"), path("files/news.zip") + "\n");
  EXPECT_EQ(get("areas.cfg"), areas);

  // A run of SEND words only takes no lock and leaves the areas file too.
  r = run({"send", path("files/news.zip"), "2:240/5", "crash"});
  EXPECT_EQ(r.out.find("Another run is active"), std::string::npos) << r.out;
  EXPECT_EQ(get("out/00f00005.clo"), path("files/news.zip") + "\n");
  EXPECT_EQ(get("areas.cfg"), areas);

  // Nor does a run without words, which rewrites no areas file either.
  r = run({});
  EXPECT_EQ(r.out.find("Another run is active"), std::string::npos) << r.out;
  EXPECT_EQ(get("areas.cfg"), areas);
  // So does a SEND that is not complete: the word after it is a command.
  r = run({"send", "pack"});
  EXPECT_NE(r.out.find("Another run is active\n"), std::string::npos) << r.out;

  // Once the lock is free, the next run does its work.
  held.reset();
  r = run({"pack"});
  EXPECT_EQ(r.out.find("Another run is active"), std::string::npos) << r.out;
  EXPECT_FALSE(exists("out.sq/3a2b1c00.OUT"));
  EXPECT_NE(get("areas.cfg"), areas);  // written anew
}

TEST_F(PackSystemTest, TheLockLiesBesideTheMainConfiguration) {
  // QUORVEL names a file elsewhere: the lock is taken in its directory, not
  // in the directory the run starts in.
  Env::host().makeDir(path("etc"));
  put("etc/QUORVEL.CFG", get("QUORVEL.CFG"));
  std::unique_ptr<File> held;
  ASSERT_TRUE(Env::host().lockExclusive(path("etc/quorvel.lck"), &held).isOk());
  RunResult r = quorvel({"pack"}, {"QUORVEL=" + path("etc/QUORVEL.CFG")});
  EXPECT_NE(r.out.find("Another run is active"), std::string::npos) << r.out;
  held.reset();
  r = quorvel({"pack"}, {"QUORVEL=" + path("etc/QUORVEL.CFG")});
  EXPECT_EQ(r.out.find("Another run is active"), std::string::npos) << r.out;
  EXPECT_FALSE(exists("quorvel.lck"));
  EXPECT_TRUE(exists("etc/quorvel.lck"));
}

TEST_F(PackSystemTest, BundleNamesGoOnPastTheTenthAndCarryToTheNextNet) {
  if (!haveZip()) GTEST_SKIP() << "zip and unzip are not installed (scripts/install-deps)";
  put("QUORVEL.CFG", get("QUORVEL.CFG") + "Node 2:240/32767 -pwd:LAST\n");
  const char* wd = weekdayAbbrev(Env::host().localTime(Env::host().now()).weekday);
  const std::string day = {static_cast<char>(wd[0] - 'A' + 'a'), wd[1]};
  for (char seq = '0'; seq <= '9'; ++seq) {
    put("out/00f00005." + day + seq, "older bundle");
    put("out/00f07fff." + day + seq, "older bundle");
  }
  put("out.sq/3a2b1c00.OUT", packetBytes("2:240/1", "2:240/5", {"to five"}, scratch()));
  put("out.sq/3a2b1c01.OUT", packetBytes("2:240/1", "2:240/32767", {"to the last"}, scratch()));
  RunResult r = run({"pack"});
  // Node + 1 with sequence 0; node 32767 carries to node 0 of the next net.
  EXPECT_EQ(get("out/00f00005.flo"), "^" + path("out/00f00006." + day + "0") + "\n") << r.out;
  EXPECT_EQ(get("out/00f07fff.flo"), "^" + path("out/00f10000." + day + "0") + "\n") << r.out;
  EXPECT_TRUE(exists("out/00f00006." + day + "0"));
  EXPECT_TRUE(exists("out/00f10000." + day + "0"));
  for (char seq = '0'; seq <= '9'; ++seq) EXPECT_EQ(get("out/00f00005." + day + seq), "older bundle");
}

TEST_F(PackSystemTest, ALockThatCannotBeTakenKeepsTheRunToSend) {
  // quorvel.lck taken by a directory: the lock cannot be had, so nothing
  // but SEND runs, and the reason is told.
  ASSERT_TRUE(Env::host().makeDir(path("quorvel.lck")));
  put("out.sq/3a2b1c00.OUT", packetBytes("2:240/1", "2:240/5", {"waiting"}, scratch()));
  put("files/a.txt", "a");
  RunResult r = run({"pack", "send", path("files/a.txt"), "2:240/5"});
  EXPECT_NE(r.out.find("Unable to open lock file '" + path("quorvel.lck") + "'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("only SEND is carried out\n"), std::string::npos) << r.out;
  EXPECT_NE(get("QUORVEL.LOG").find("only SEND is carried out"), std::string::npos);
  EXPECT_TRUE(exists("out.sq/3a2b1c00.OUT"));
  EXPECT_EQ(get("out/00f00005.flo"), path("files/a.txt") + "\n");
}

}  // namespace
}  // namespace qv::systest
