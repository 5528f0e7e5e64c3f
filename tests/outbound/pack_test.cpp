// PACK: every packet of the work directory to the mailer, bare or in a
// bundle, and nothing lost on any failure or kill on the way.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include "common/faultenv.h"
#include "common/watchenv.h"
#include "outbound/outbtest.h"
#include "outbound/outpacket.h"
#include "packet/pktbuild.h"

namespace qv {
namespace {

using test::addr;
using test::CallKind;
using test::FailEnv;
using test::Fault;
using test::fileText;
using test::PackEnv;
using test::readPacket;

bool haveZip() { return Env::host().isFile("/usr/bin/zip") && Env::host().isFile("/usr/bin/unzip"); }

class PackTest : public test::OutboundTest {
 public:
  void SetUp() override {
    OutboundTest::SetUp();
    link("2:240/5", "SECRET");
    link("2:240/5.7");
  }

  // Writes one copy; the console words are dropped.
  void write(Outbound& o, const std::string& subject, const char* dest, PacketKind kind = PacketKind::kBundled,
             uint32_t attr = 0) {
    ::testing::internal::CaptureStdout();
    Status s = o.writeToOutbound(echo(subject, 200, attr), iArea, addr(dest), kind);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.isOk()) << s.message();
  }
  // PACK with its console output.
  std::string pack(Outbound& o) {
    ::testing::internal::CaptureStdout();
    o.packOutbound();
    return ::testing::internal::GetCapturedStdout();
  }

  // Every file below the outbound and its zone directories, relative.
  std::vector<std::string> outboundFiles() const {
    std::vector<std::string> found;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                           const std::string& rel) {
      for (const DirEntry& e : Env::host().listDir(dir)) {
        std::string r = rel.empty() ? e.name : rel + "/" + e.name;
        if (e.isDir)
          walk(joinPath(dir, e.name), r);
        else
          found.push_back(r);
      }
    };
    for (const DirEntry& e : Env::host().listDir(iDir.path())) {
      if (e.isDir && e.name.rfind("outb", 0) == 0 && e.name != "outb.sq") walk(iDir / e.name, e.name);
    }
    return found;
  }

  // The lines of every flow file: path (prefix taken off) -> flow file.
  std::map<std::string, std::string> listed() const {
    std::map<std::string, std::string> lines;
    for (const std::string& f : outboundFiles()) {
      if (!wildcardMatch("*.?lo", f)) continue;
      std::string text = fileText(iDir / f);
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << f << " ends in the middle of a line: " << text;
        if (end == std::string::npos) break;
        std::string line = text.substr(at, end - at);
        if (line.empty()) {  // a torn line was ended with an empty one... not expected
          ADD_FAILURE() << f << ": an empty line";
          at = end + 1;
          continue;
        }
        EXPECT_EQ(line[0], '^') << f << ": " << line;
        EXPECT_EQ(line[1], '/') << f << ": " << line;  // absolute
        lines[line.substr(1)] = f;
        at = end + 1;
      }
    }
    return lines;
  }

  // The subjects in a listed file: a bare packet, or a bundle of one packet.
  std::vector<std::string> subjectsIn(const std::string& path) {
    if (wildcardMatch("*.pkt", path)) return readPacket(path).subjects;
    if (iZip) {
      std::string inner = iDir / "unzipped.pkt";
      EXPECT_EQ(Env::host().runCommand("unzip -p " + shellQuote(path) + " > " + shellQuote(inner)), 0) << path;
      std::vector<std::string> s = readPacket(inner).subjects;
      Env::host().remove(inner);
      return s;
    }
    return readPacket(path).subjects;  // made by copying
  }

  // One PACK killed at each of its changes in turn (see the test).
  void killedAtAnyStep(bool torn);

  std::multiset<std::string> listedSubjects() {
    std::multiset<std::string> all;
    for (const auto& [path, flow] : listed()) {
      for (const std::string& s : subjectsIn(path)) all.insert(s);
    }
    return all;
  }

  bool iZip = false;
};

TEST_F(PackTest, BareAndBundledPacketsAreListedForTheMailer) {
  if (!haveZip()) GTEST_SKIP() << "zip and unzip are not installed (scripts/install-deps)";
  iZip = true;
  zipArchiver();
  PackEnv env;
  ScopedEnv scoped(env);
  Outbound o(iCfg);
  write(o, "echo 1", "2:240/5");
  write(o, "echo 2", "2:240/5");
  write(o, "crash", "2:240/5", PacketKind::kBundled, 0x0002);
  write(o, "netmail", "2:240/5", PacketKind::kBare, 0x0200);
  write(o, "point", "2:240/5.7");
  write(o, "nolink", "2:240/9");
  write(o, "zone21", "21:1/7", PacketKind::kBare);
  o.reloadPacketRegistry();
  // The packets as they are before PACK.
  std::map<std::string, std::string> before;
  for (const std::string& n : names(work())) before[n] = fileText(work("/" + n));

  std::string console = pack(o);
  EXPECT_TRUE(names(work()).empty()) << console;
  const unsigned long t = static_cast<unsigned long>(env.iNow);
  char hex[16];
  auto name = [&](unsigned long n, const char* ext) {
    std::snprintf(hex, sizeof hex, "%08lx", n);
    return std::string(hex) + "." + ext;
  };
  const std::string day = "th";  // env.iNow is a Thursday
  // In key order: 2:240/5 (flavour C before H before O: the crash bundle,
  // the hold bare packet, the normal bundle), its point, 2:240/9 bare,
  // 21:1/7 bare.
  auto bundled = [&](unsigned long n, const char* ext) {
    return "Packing for 2:240/5\n" + work("/" + name(n, ext)) + " -- " + work("/" + name(n, "PKT")) + "\nSys: " +
           work("/" + name(n, "PKT")) + "\n";
  };
  auto moved = [&](unsigned long n, const char* ext, const std::string& dir) {
    return "move: " + work("/" + name(n, ext)) + " " + dir + "/" + name(n, "pkt") + " \n";
  };
  std::string point = bundled(t + 3, "OUT");
  point.replace(point.find("2:240/5"), 7, "2:240/5.7");
  std::string expected = bundled(t + 1, "CUT") + "Leave Mail for 2:240/5\n" + moved(t + 2, "HKT", out()) +
                         bundled(t, "OUT") + point + moved(t + 4, "OUT", out()) + moved(t + 5, "OKT", out(".015"));
  EXPECT_EQ(console, expected);

  std::map<std::string, std::string> flows = listed();
  std::map<std::string, std::string> want = {
      {out("/00f00005." + day + "0"), "outb/00f00005.clo"},
      {out("/00f00005." + day + "1"), "outb/00f00005.flo"},
      {out("/" + name(t + 2, "pkt")), "outb/00f00005.hlo"},
      {out("/00f00005.pnt/00f00005." + day + "0"), "outb/00f00005.pnt/00000007.flo"},
      {out("/" + name(t + 4, "pkt")), "outb/00f00009.flo"},
      {out(".015/" + name(t + 5, "pkt")), "outb.015/00010007.flo"},
  };
  EXPECT_EQ(flows, want);
  // Nothing else lies in the outbound: no busy flag, no leftover.
  EXPECT_EQ(outboundFiles().size(), 2 * want.size());

  // A bundle holds exactly its packet, under the packet's bare name.
  std::string zipped;
  ASSERT_EQ(Env::host().runCommand("unzip -Z1 " + shellQuote(out("/00f00005." + day + "1")) + " > " +
                                   shellQuote(iDir / "list.txt")),
            0);
  EXPECT_EQ(fileText(iDir / "list.txt"), name(t, "PKT") + "\n");
  ASSERT_EQ(Env::host().runCommand("unzip -p " + shellQuote(out("/00f00005." + day + "1")) + " > " +
                                   shellQuote(iDir / "inner.pkt")),
            0);
  EXPECT_EQ(fileText(iDir / "inner.pkt"), before[name(t, "OUT")]);
  EXPECT_EQ(readPacket(iDir / "inner.pkt").subjects, (std::vector<std::string>{"echo 1", "echo 2"}));
  EXPECT_EQ(readPacket(iDir / "inner.pkt").password, "SECRET");
  EXPECT_EQ(fileText(out("/" + name(t + 2, "pkt"))), before[name(t + 2, "HKT")]);

  // The next PACK has nothing to do and creates nothing.
  std::vector<std::string> files = outboundFiles();
  EXPECT_EQ(pack(o), "");
  EXPECT_EQ(outboundFiles(), files);
}

TEST_F(PackTest, AnEmptyWorkDirectoryCreatesNothing) {
  zipArchiver();
  PackEnv host;
  test::WatchEnv env(host, CallKind::kRun);
  ScopedEnv scoped(env);
  Outbound o(iCfg);
  o.reloadPacketRegistry();
  EXPECT_EQ(pack(o), "");
  EXPECT_TRUE(names(out()).empty());
  EXPECT_TRUE(names(work()).empty());
  EXPECT_EQ(env.count(), 0);
  EXPECT_EQ(names(iDir.path()), (std::vector<std::string>{"outb", "outb.sq", "qv.log"}));
}

TEST_F(PackTest, WithoutAnOutboundOrWorkDirectoryNothingHappens) {
  PackEnv env;
  ScopedEnv scoped(env);
  iCfg.iOutbound.reset();
  Outbound none(iCfg);
  EXPECT_EQ(pack(none), "");
  EXPECT_EQ(logCount("No outbound configured"), 1u);
  iCfg.iOutbound = out();
  Env::host().removeTree(work());
  Outbound noWork(iCfg);
  EXPECT_EQ(pack(noWork), "");
  EXPECT_EQ(logCount("outb.sq' does not exist"), 1u) << logText();
  EXPECT_FALSE(Env::host().exists(work()));
}

TEST_F(PackTest, EveryFailureKeepsThePacketForTheNextPack) {
  struct Case {
    const char* name;
    std::function<void(PackTest&, FailEnv&)> fault;
    const char* console;  // expected on the console, besides the usual
    const char* logged;
  } cases[] = {
      {"no Defaultpacker", [](PackTest& t, FailEnv&) { t.iCfg.iDefaultPacker.reset(); }, "", "No packer found"},
      {"Defaultpacker names nothing", [](PackTest& t, FailEnv&) { t.iCfg.iDefaultPacker = "ARJ"; }, "",
       "No packer found"},
      {"archiver fails, leaving a bundle",
       [](PackTest& t, FailEnv&) { t.iCfg.iArchivers.find(ArchiverDef("CP"))->iAdd = "echo junk > %a; exit 2"; },
       "Error while packing ", "ended with status 2"},
      {"archiver makes no bundle", [](PackTest& t, FailEnv&) { t.iCfg.iArchivers.find(ArchiverDef("CP"))->iAdd = "true %a"; },
       "Error while packing ", "made no bundle"},
      {"command line too long",
       [](PackTest& t, FailEnv&) { t.iCfg.iArchivers.find(ArchiverDef("CP"))->iAdd = "cp %f %a " + std::string(1100, 'x'); },
       "Error while packing ", "not run"},
      {"flow file not writable",
       [](PackTest&, FailEnv& env) {
         env.add({.kinds = CallKind::kOpenWrite, .where = test::pathLike("*.?lo"), .times = Fault::kOnward});
       },
       "", "Unable to write file"},
      {"rename for bundling fails",
       [](PackTest&, FailEnv& env) {
         env.add({.kinds = CallKind::kRename, .where = test::pathLike("*.OUT"), .times = Fault::kOnward});
       },
       "", "Unable to rename"},
      {"bare move fails",
       [](PackTest&, FailEnv& env) {
         env.add({.kinds = CallKind::kRename, .where = test::pathLike("*KT"), .times = Fault::kOnward});
       },
       "", "Unable to move"},
      {"note cannot be written",
       [](PackTest&, FailEnv& env) {
         env.add({.kinds = CallKind::kOpenWrite, .where = test::pathLike("*.handover"), .times = Fault::kOnward});
       },
       "", ".handover'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshDirs();
    iCfg.iArchivers.clear();
    archiver("cp %f %a", "CP");
    PackEnv host;
    FailEnv env(host);
    ScopedEnv scoped(env);
    Outbound o(iCfg);
    write(o, "echo", "2:240/5");
    write(o, "net", "2:240/5", PacketKind::kBare);
    o.reloadPacketRegistry();
    std::map<std::string, std::string> before;
    for (const std::string& n : names(work())) before[n] = fileText(work("/" + n));
    c.fault(*this, env);
    std::string console = pack(o);
    if (*c.console) {
      EXPECT_NE(console.find(c.console), std::string::npos) << console;
    }
    EXPECT_NE(logText().find(c.logged), std::string::npos) << logText();
    // What failed is back under its own name, unchanged; nothing of it is
    // in the outbound for the mailer to find.
    std::map<std::string, std::string> after;
    for (const std::string& n : names(work())) after[n] = fileText(work("/" + n));
    std::map<std::string, std::string> flows = listed();
    for (const auto& [n, bytes] : before) {
      if (after.count(n)) {
        EXPECT_EQ(after[n], bytes) << n;
      } else {
        EXPECT_EQ(flows.size(), 1u) << n;  // the other one went
      }
    }
    for (const std::string& f : outboundFiles()) {
      if (wildcardMatch("*.?lo", f)) continue;
      EXPECT_TRUE(flows.count(iDir / f)) << f << " lies in the outbound unlisted";
    }
    // Once the fault is gone the next PACK sends everything.
    env.clear();
    iCfg.iDefaultPacker = "CP";
    iCfg.iArchivers.find(ArchiverDef("CP"))->iAdd = "cp %f %a";
    pack(o);
    EXPECT_TRUE(names(work()).empty());
    EXPECT_EQ(listedSubjects(), (std::multiset<std::string>{"echo", "net"}));
  }
}

// A packet left without its terminator whose completion fails (a file-size
// limit, a full disk) is handed over by no PACK until it is whole: it stays
// in the work directory, with its log line, and nothing of it is listed.
TEST_F(PackTest, APacketThatCannotBeCompletedIsNotHandedOver) {
  archiver("cp %f %a", "CP");
  PackEnv host;
  FailEnv env(host);
  ScopedEnv scoped(env);
  Outbound o(iCfg);
  write(o, "echo", "2:240/5");
  write(o, "net", "2:240/5", PacketKind::kBare);
  o.reloadPacketRegistry();
  std::string echoFile;
  for (const std::string& n : names(work()))
    if (wildcardMatch("*.OUT", n)) echoFile = work("/" + n);
  ASSERT_FALSE(echoFile.empty());
  // Left by a killed run: the terminator is gone.
  const int64_t whole = Env::host().fileSize(echoFile);
  ASSERT_TRUE(Env::host().truncateFile(echoFile, uint64_t(whole - 2)));
  // The terminator cannot be written whole: one byte of it goes.
  env.add({.kinds = CallKind::kWrite,
           .where = [&](const test::Call& c) { return c.path == echoFile && c.size == 2; },
           .times = Fault::kOnward,
           .error = EFBIG,
           .tear = test::halfWay()});
  pack(o);
  EXPECT_NE(logText().find("Cannot write packet " + echoFile), std::string::npos) << logText();
  EXPECT_EQ(listedSubjects(), std::multiset<std::string>{"net"});
  EXPECT_EQ(names(work()), std::vector<std::string>{echoFile.substr(work().size() + 1)});
  EXPECT_EQ(Env::host().fileSize(echoFile), whole - 2) << "no stray byte of a terminator";
  for (const std::string& f : outboundFiles()) {
    if (wildcardMatch("*.?lo", f)) continue;
    EXPECT_TRUE(listed().count(iDir / f)) << f << " lies in the outbound unlisted";
  }
  // Once it can be completed, the next PACK hands it over whole.
  env.clear();
  pack(o);
  EXPECT_TRUE(names(work()).empty());
  EXPECT_EQ(listedSubjects(), (std::multiset<std::string>{"echo", "net"}));
}

TEST_F(PackTest, ABusyNodeIsWaitedForOncePerPack) {
  archiver("cp %f %a", "CP");
  PackEnv host;
  test::WatchEnv env(host, CallKind::kExclusive, [](const test::Call& c) {
    return c.path.find("00f00005.bsy") != std::string::npos;
  });
  ScopedEnv scoped(env);
  Outbound o(iCfg);
  // Three packets for 2:240/5 (two flavours, and a bare one), one for 2:240/6.
  write(o, "a", "2:240/5");
  write(o, "b", "2:240/5", PacketKind::kBundled, 0x0002);
  write(o, "c", "2:240/5", PacketKind::kBare);
  write(o, "d", "2:240/6");
  ASSERT_TRUE(writeFileAtomically(out("/00f00005.bsy"), "12345\n"));  // the mailer's session
  env.clear();
  pack(o);
  EXPECT_EQ(env.count(), 10);  // one lock's attempts, not three
  EXPECT_EQ(logCount("2:240/5 is busy, its mail waits for the next PACK"), 1u) << logText();
  EXPECT_EQ(names(work()).size(), 3u);
  EXPECT_EQ(listedSubjects(), std::multiset<std::string>{"d"});
  // Nothing of 2:240/5's lies in the outbound meanwhile.
  for (const std::string& f : outboundFiles()) EXPECT_EQ(f.find("00f00005.th"), std::string::npos) << f;
  EXPECT_EQ(fileText(out("/00f00005.bsy")), "12345\n");

  Env::host().remove(out("/00f00005.bsy"));
  pack(o);
  EXPECT_TRUE(names(work()).empty());
  EXPECT_EQ(listedSubjects(), (std::multiset<std::string>{"a", "b", "c", "d"}));
}

TEST_F(PackTest, EveryWorkFileGoesAndEachIsTriedOnce) {
  archiver("cp %f %a", "CP");
  iCfg.iMaxPktSize = 2;  // splits for 2:240/9, which has no link
  PackEnv env;
  test::WatchEnv commands(env, CallKind::kRun);
  ScopedEnv scoped(commands);
  Outbound o(iCfg);
  for (int i = 0; i < 12; ++i) write(o, "n" + std::to_string(i), "2:240/9");
  // Left by an earlier run: more files of the link's key.
  const unsigned long t = static_cast<unsigned long>(env.iNow) - 50;
  for (int i = 0; i < 3; ++i) {
    Outbound earlier(iCfg);
    env.iNow = static_cast<std::time_t>(t + static_cast<unsigned long>(i));
    write(earlier, "l" + std::to_string(i), "2:240/5");
  }
  const size_t split = names(work()).size();
  ASSERT_GE(split, 5u);  // two or more for 2:240/9, three for the link
  pack(o);
  EXPECT_TRUE(names(work()).empty());
  std::multiset<std::string> want = {"l0", "l1", "l2"};
  for (int i = 0; i < 12; ++i) want.insert("n" + std::to_string(i));
  EXPECT_EQ(listedSubjects(), want);

  // An archiver that always fails: each of the link's packets once.
  for (int i = 0; i < 3; ++i) {
    Outbound earlier(iCfg);
    env.iNow = static_cast<std::time_t>(t + 10 + static_cast<unsigned long>(i));
    write(earlier, "f" + std::to_string(i), "2:240/5");
  }
  iCfg.iArchivers.find(ArchiverDef("CP"))->iAdd = "false %a";
  commands.clear();
  pack(o);
  EXPECT_EQ(commands.count(), 3);
  EXPECT_EQ(names(work()).size(), 3u);
}

TEST_F(PackTest, WhatAKilledPackLeftIsTakenUpAgain) {
  archiver("cp %f %a", "CP");
  PackEnv env;
  ScopedEnv scoped(env);
  Outbound o(iCfg);
  write(o, "crash", "2:240/5", PacketKind::kBundled, 0x0002);
  o.reloadPacketRegistry();
  std::vector<std::string> files = names(work());
  ASSERT_EQ(files.size(), 1u);
  // Renamed for bundling, then the run was killed: the flavour is gone.
  std::string renamed = files[0].substr(0, 9) + "PKT";
  ASSERT_TRUE(Env::host().rename(work("/" + files[0]), work("/" + renamed)));
  // A work file of that counter came meanwhile: the next free one is taken.
  ASSERT_TRUE(writeFileAtomically(work("/" + files[0].substr(0, 9) + "OUT"),
                                  fileText(work("/" + renamed))));
  o.reloadPacketRegistry();
  EXPECT_NE(logText().find("of an interrupted PACK renamed back to"), std::string::npos) << logText();
  std::vector<std::string> now = names(work());
  ASSERT_EQ(now.size(), 2u);
  for (const std::string& n : now) EXPECT_TRUE(wildcardMatch("*.OUT", n)) << n;
  pack(o);
  EXPECT_TRUE(names(work()).empty());
  // Both as normal mail now.
  std::map<std::string, std::string> flows = listed();
  ASSERT_EQ(flows.size(), 2u);
  for (const auto& [path, flow] : flows) EXPECT_EQ(flow, "outb/00f00005.flo") << path;
}

TEST_F(PackTest, ANoteNamingSomethingElseIsNotFollowed) {
  archiver("cp %f %a", "CP");
  PackEnv env;
  ScopedEnv scoped(env);
  ASSERT_TRUE(writeFileAtomically(iDir / "precious", "keep me"));
  ASSERT_TRUE(writeFileAtomically(work("/6955b900.PKT"), test::packetHeaderBytes(addr("2:240/1"), addr("2:240/5")) +
                                                              std::string(2, '\0')));
  const std::string notes[] = {
      "bundle\n" + work("/6955b900.PKT") + "\n" + iDir / "precious" + "\n",
      "bundle\n" + work("/6955b900.PKT") + "\n" + out("/../precious") + "\n",
      "bare\n" + iDir / "precious" + "\n",
      "bundle\n" + work("/6955b900.PKT") + "\n" + out("/00f00005.th0"),  // not whole
  };
  for (const std::string& note : notes) {
    ASSERT_TRUE(writeFileAtomically(work("/6955b900.OUT.handover"), note));
    ASSERT_TRUE(writeFileAtomically(out("/00f00005.th0"), "listed bundle"));
    Outbound o(iCfg);
    o.reloadPacketRegistry();
    EXPECT_EQ(fileText(iDir / "precious"), "keep me") << note;
    EXPECT_EQ(fileText(out("/00f00005.th0")), "listed bundle") << note;
    EXPECT_FALSE(Env::host().exists(work("/6955b900.OUT.handover"))) << note;
    Env::host().rename(work("/6955b900.OUT"), work("/6955b900.PKT"));
  }
}

TEST_F(PackTest, ARelativeOutboundStillListsFullPaths) {
  archiver("cp %f %a", "CP");
  PackEnv env;
  env.iCwd = iDir.path();
  ScopedEnv scoped(env);
  iCfg.iOutbound = "outb/";
  Outbound o(iCfg);
  write(o, "a", "2:240/5");
  write(o, "b", "2:240/9");
  pack(o);
  std::map<std::string, std::string> flows = listed();  // checks each line is absolute
  ASSERT_EQ(flows.size(), 2u);
  for (const auto& [path, flow] : flows) EXPECT_EQ(path.rfind(out("/"), 0), 0u) << path;
  EXPECT_FALSE(Env::host().exists(out("/.sq")));
}

// PACK killed before each of its changes in turn, or in the middle of it
// when it is a write (half its bytes reach the file); the next run's PACK
// must get every message into a flow file at least once, hand over nothing
// garbled, and leave nothing in the outbound that no flow file lists.
TEST_F(PackTest, KilledAtAnyStepNothingIsLost) {
  archiver("cp %f %a", "CP");
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "the write at the kill point torn in half" : "killed before the change");
    killedAtAnyStep(torn);
    if (HasFailure()) return;
  }
}

void PackTest::killedAtAnyStep(bool torn) {
  const std::multiset<std::string> all = {"e1", "e2", "crash", "net", "point", "nolink"};
  int lastStep = 0;
  for (int killAt = 1;; ++killAt) {
    SCOPED_TRACE("killed at change " + std::to_string(killAt));
    freshDirs();
    {
      PackEnv setup;
      ScopedEnv scoped(setup);
      Outbound o(iCfg);
      write(o, "e1", "2:240/5");
      write(o, "e2", "2:240/5");
      write(o, "crash", "2:240/5", PacketKind::kBundled, 0x0002);
      write(o, "net", "2:240/5", PacketKind::kBare);
      write(o, "point", "2:240/5.7");
      write(o, "nolink", "2:240/9");
    }
    flushLog();
    std::fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      PackEnv host;
      // A write at the kill point puts half its bytes, then the process
      // dies; any other change is killed before it is made.
      auto tears = [torn](const test::Call& c) { return torn && c.kind == CallKind::kWrite; };
      FailEnv tear(host);
      int step = 0;
      tear.add({.kinds = CallKind::kWrite,
                .where = [&step, killAt, tears](const test::Call& c) { return step == killAt && tears(c); },
                .error = EIO,
                .tear = test::halfWay()});
      test::WatchEnv env(tear, test::kPackChanges);
      env.before([&step, killAt, tears](const test::Call& c) {
        if (++step == killAt && !tears(c)) _exit(77);
      });
      env.after([&step, killAt](const test::Call&) {
        if (step == killAt) _exit(77);
      });
      ScopedEnv scoped(env);
      Outbound o(iCfg);
      o.reloadPacketRegistry();
      // Quiet, and without a capture file that a child ending in _exit
      // would leave behind.
      if (!std::freopen("/dev/null", "w", stdout)) _exit(3);
      o.packOutbound();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    bool finished = WEXITSTATUS(status) == 0;
    // What the mailer may read before the next run: no flow file begins
    // with half a line (a torn later line the next run cuts off).
    for (const std::string& f : outboundFiles()) {
      if (!wildcardMatch("*.?lo", f) || baseName(f)[0] == '.') continue;
      EXPECT_NE(fileText(iDir / f).find('\n'), std::string::npos) << f << " holds half a line";
    }

    // The next run comes once a flag the killed run left has grown stale:
    // the PACK judges it so itself (its process no longer runs) and takes it.
    PackEnv env;
    env.iNow = Env::host().now() + 10 * 60;
    ScopedEnv scoped(env);
    Outbound o(iCfg);
    o.reloadPacketRegistry();
    pack(o);
    EXPECT_TRUE(names(work()).empty()) << ::testing::PrintToString(names(work()));
    std::multiset<std::string> got = listedSubjects();
    for (const std::string& s : all) EXPECT_GE(got.count(s), 1u) << s;
    std::map<std::string, std::string> flows = listed();
    // The bundles are copies of their packets: all read to their end.
    for (const auto& [path, flow] : flows) EXPECT_TRUE(readPacket(path).ok) << path << " is garbled";
    for (const std::string& f : outboundFiles()) {
      if (wildcardMatch("*.?lo", f)) continue;
      EXPECT_FALSE(wildcardMatch("*.bsy", f)) << f << " is left behind";
      EXPECT_TRUE(flows.count(iDir / f)) << f << " lies in the outbound unlisted";
    }
    if (finished) {
      EXPECT_EQ(got, all);  // a whole PACK sends each once
      lastStep = killAt;
      break;
    }
    if (::testing::Test::HasFailure()) break;
  }
  // The PACK above changes files at many steps; each was a kill point.
  EXPECT_GT(lastStep, 40);
}

TEST_F(PackTest, ALinkWithItsOwnLimitGetsAFullPacketBundledAtOnce) {
  archiver("cp %f %a", "CP");
  PackEnv env;
  ScopedEnv scoped(env);
  link("2:240/5").iPacketSizeLimit = 2;  // kilobytes; no keyword sets it
  iCfg.iMaxPktSize = 1;                  // not for a link
  Outbound o(iCfg);
  for (int i = 0; i < 20; ++i) write(o, "m" + std::to_string(i), "2:240/5");
  // The full packets went into bundles while writing; the last one waits.
  std::map<std::string, std::string> flows = listed();
  EXPECT_GE(flows.size(), 2u);
  EXPECT_EQ(names(work()).size(), 1u);
  pack(o);
  std::multiset<std::string> want;
  for (int i = 0; i < 20; ++i) want.insert("m" + std::to_string(i));
  EXPECT_EQ(listedSubjects(), want);
  for (const auto& [path, flow] : listed()) {
    EXPECT_EQ(flow, "outb/00f00005.flo");
    // Each bundled packet was closed whole before it went.
    EXPECT_LE(Env::host().fileSize(path), 2048 + 400);
  }
}

}  // namespace
}  // namespace qv
