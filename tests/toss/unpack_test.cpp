// Unpacking the secure inbound with a real unzip: the bundle goes only when
// it gave packets, what fails is set aside, nothing a bundle holds or is
// called can reach the system's own files or run a command.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/faultenv.h"
#include "common/watchenv.h"
#include "common/files.h"
#include "tosstest.h"
#include "zipbuild.h"

namespace qv::test {
namespace {

// The shell's exit status is the answer: 0 when command -v finds unzip. Its output is discarded so
// that nothing reaches the test's console.
bool haveUnzip() { return Env::host().runCommand("command -v unzip >/dev/null 2>&1") == 0; }

// A macro because GTEST_SKIP returns from the function it stands in. Inside a helper it would
// leave only the helper, and the test would run on without unzip.
#define NEED_UNZIP() \
  if (!haveUnzip()) GTEST_SKIP() << "unzip is not installed; scripts/install-deps installs it"

class UnpackTest : public TossTest {
 protected:
  // The base SetUp comes first: it checks the fresh directory and builds the system that the lines
  // below change.
  void SetUp() override {
    TossTest::SetUp();
    iCfg.iSecInbound = iDir / "secin";
    ASSERT_TRUE(Env::host().makeDir(iDir / "secin"));
    ASSERT_TRUE(Env::host().makeDir(iDir / "cur"));
    // With -o unzip overwrites without asking, so it cannot wait at a prompt; -j drops the paths
    // stored in the archive.
    zipArchiver("unzip -o -j -qq %a");
    echo("FIDO", {"2:240/5"});
  }
  // Clearing first lets a test call this again after SetUp and have its own command replace the
  // earlier one.
  void zipArchiver(const std::string& extract) {
    iCfg.iArchivers.clear();
    auto zip = std::make_unique<ArchiverDef>("ZIP");
    zip->iExtract = extract;
    zip->iIdentOffset = 0;
    zip->iIdentLength = 4;
    // The bytes makeZip writes first: 0x04034b50, low byte first, is 50 4b 03 04. An archive with
    // no entries would start with another signature and not match.
    const uint8_t sig[4] = {0x50, 0x4b, 0x03, 0x04};
    std::copy(sig, sig + 4, zip->iIdent);
    iCfg.iArchivers.insert(std::move(zip));
  }
  // The bytes of a packet with one echomail message.
  std::string packet(const std::string& text) {
    // Written beside cur and secin, not in them, and removed after reading, so the helper file
    // never shows in their listings.
    writePacket(iDir / "tmp.pkt", "2:240/5", "2:240/1", {echoMsg("FIDO", text)});
    std::string bytes;
    readWholeFile(iDir / "tmp.pkt", &bytes);
    Env::host().remove(iDir / "tmp.pkt");
    return bytes;
  }
  void bundle(const std::string& name, const std::vector<ZipEntry>& entries) {
    ASSERT_TRUE(writeFileAtomically(iDir / ("secin/" + name), makeZip(entries)));
  }
  void unpack() {
    ::testing::internal::CaptureStdout();
    iInbound.unpackInbound(iDir / "cur");
    // Flushed before the capture ends, so that iConsole holds the whole run's output.
    flushConsole();
    iConsole = ::testing::internal::GetCapturedStdout();
  }
  // The messages of the packets in cur, by text.
  std::vector<std::string> packetTexts() {
    // The order is that of the sorted file names, not of the bundle. Files that do not open as
    // packets are passed over, and each text ends at its first carriage return.
    std::vector<std::string> out;
    for (const std::string& name : names(iDir / "cur")) {
      PacketFile pkt;
      if (!pkt.openForReading(iDir / ("cur/" + name))) continue;
      PackedMessage m;
      while (readPackedMessage(pkt, m).iOutcome == ReadOutcome::kMessage) out.push_back(m.iBody.substr(0, m.iBody.find('\r')));
    }
    return out;
  }

  // One object serves a whole test, so two calls of unpack() count as the same run. Being declared
  // here, it is built after the base's iCfg and iWriter.
  Inbound iInbound{iCfg, *iWriter};
};

TEST_F(UnpackTest, ABundleGivesItsPacketsAndGoes) {
  NEED_UNZIP();
  bundle("00f0005f.MO0", {{"a.pkt", packet("one")}, {"B.PKT", packet("two")}});
  // The extension fits *.Mo? just as .MO0 does, but the content does not start with the ZIP
  // signature, so the file has to stay.
  ASSERT_TRUE(writeFileAtomically(iDir / "secin/README.MOD", "a text, not a bundle"));
  unpack();
  EXPECT_EQ(names(iDir / "secin"), std::vector<std::string>{"README.MOD"});
  // Capitals sort before small letters, so B.PKT precedes a.pkt and "two" comes before "one"
  // below.
  EXPECT_EQ(names(iDir / "cur"), (std::vector<std::string>{"B.PKT", "a.pkt"}));
  EXPECT_EQ(packetTexts(), (std::vector<std::string>{"two", "one"}));
  EXPECT_NE(iConsole.find("Unpacking\nSearching " + iDir / "secin/*.Su?" + "\nSearching " + iDir / "secin/*.Mo?" +
                          "\nExtracting ZIP archive " + iDir / "secin/00f0005f.MO0" + "\nSearching "),
            std::string::npos)
      << iConsole;
  EXPECT_EQ(logged(), "");
}

// A packet whose name is taken comes out under the first free name of a
// counter from the clock; nothing lying there is replaced.
TEST_F(UnpackTest, APacketWhoseNameIsTakenComesOutUnderAFreeName) {
  NEED_UNZIP();
  class FixedClock : public EnvWrapper {
   public:
    FixedClock() : EnvWrapper(Env::host()) {}
    std::time_t now() override { return 0x6955b900; }
    void sleepMs(unsigned) override {}
  } clock;
  ScopedEnv scoped(clock);
  ASSERT_TRUE(writeFileAtomically(iDir / "cur/a.pkt", "older"));
  ASSERT_TRUE(writeFileAtomically(iDir / "cur/6955b900.pkt", "older too"));
  bundle("00f0005f.MO0", {{"a.pkt", packet("one")}});
  unpack();
  EXPECT_EQ(names(iDir / "cur"), (std::vector<std::string>{"6955b900.pkt", "6955b901.pkt", "a.pkt"}));
  EXPECT_EQ(readBytes(iDir / "cur/a.pkt"), "older");
  EXPECT_EQ(readBytes(iDir / "cur/6955b900.pkt"), "older too");
  ASSERT_TRUE(Env::host().rename(iDir / "cur/a.pkt", iDir / "a.txt"));
  ASSERT_TRUE(Env::host().rename(iDir / "cur/6955b900.pkt", iDir / "b.txt"));
  EXPECT_EQ(packetTexts(), std::vector<std::string>{"one"});
  EXPECT_TRUE(names(iDir / "secin").empty());
}

TEST_F(UnpackTest, ABundleWithoutPacketsIsLeftAsItIsAndSaidOncePerRun) {
  NEED_UNZIP();
  bundle("files.th1", {{"readme.txt", "a file attach, not mail"}});
  std::string before;
  readWholeFile(iDir / "secin/files.th1", &before);
  unpack();
  // The second pass finds the same bundle again, yet the log expected below has a single line.
  unpack();
  std::string after;
  readWholeFile(iDir / "secin/files.th1", &after);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(names(iDir / "cur").empty());
  EXPECT_EQ(logged(), "Bundle '" + iDir / "secin/files.th1" + "' holds no packet, left in place.\n");
}

TEST_F(UnpackTest, WhatFailsIsSetAsideAndLeavesNothingBehind) {
  NEED_UNZIP();
  // The damaged archive keeps 40 bytes: a 30-byte header, the 5 letters of a.pkt and 5 bytes of
  // data. It still has the signature, so it is tried, but its directory is lost. In the last case
  // 3000000 bytes exceed the limit of 1 << 20, which is 1048576.
  struct Case {
    const char* name;
    std::string extract;
    std::string content;
    UnpackLimits limits;
  } cases[] = {
      {"damaged", "unzip -o -j -qq %a", makeZip({{"a.pkt", packet("x")}}).substr(0, 40), {}},
      // unzip's status 1 ("warnings") is no success: here it stripped "../".
      {"a name with ../", "unzip -o %a", makeZip({{"../evil.pkt", packet("x")}}), {}},
      {"too slow", "sleep 5; unzip -o -j -qq %a", makeZip({{"a.pkt", packet("x")}}), {200, uint64_t(1) << 30}},
      {"too big", "head -c 3000000 /dev/zero > big.pkt; sleep 5", makeZip({{"a.pkt", packet("x")}}),
       {10000, 1 << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directories start empty in each case; otherwise the 00f0005f.BAD of the case before
    // would still be there.
    for (const char* d : {"secin", "cur"}) {
      Env::host().removeTree(iDir / d);
      ASSERT_TRUE(Env::host().makeDir(iDir / d));
    }
    zipArchiver(c.extract);
    iInbound.setUnpackLimits(c.limits);
    ASSERT_TRUE(writeFileAtomically(iDir / "secin/00f0005f.we0", c.content));
    // Drops what was logged so far, so that the log read below belongs to this case.
    logged();
    unpack();
    EXPECT_EQ(names(iDir / "secin"), std::vector<std::string>{"00f0005f.BAD"});
    std::string kept;
    readWholeFile(iDir / "secin/00f0005f.BAD", &kept);
    EXPECT_EQ(kept, c.content);
    EXPECT_TRUE(names(iDir / "cur").empty());
    EXPECT_FALSE(Env::host().exists(iDir / "evil.pkt"));
    const std::string log = logged();
    EXPECT_NE(log.find("Unable to unpack '" + iDir / "secin/00f0005f.we0" + "', renamed to '" +
                       iDir / "secin/00f0005f.BAD" + "'.\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(UnpackTest, ABundleCannotReplaceTheSystemsFilesNorFollowALink) {
  NEED_UNZIP();
  // Quietly, unzip strips "../" and says nothing: the packet stays inside.
  zipArchiver("unzip -o -qq %a");
  ASSERT_TRUE(writeFileAtomically(iDir / "cur/QUORVEL.CFG", "the configuration"));
  ASSERT_TRUE(writeFileAtomically(iDir / "cur/areas.cfg", "the areas"));
  const std::string mine = packet("mine");
  ASSERT_TRUE(writeFileAtomically(iDir / "cur/0000abcd.pkt", mine));
  // Two entries bear names of configuration files already in cur, one the name of a waiting
  // packet, one is a symbolic link called .pkt, and one has a path leading out.
  bundle("00f0005f.fr0", {{"QUORVEL.CFG", "Address 6:6/6\n"},
                          {"areas.cfg", "ECHOAREA X /etc/x\n"},
                          {"0000abcd.pkt", packet("theirs")},
                          {"passwd.pkt", "/etc/passwd", true},
                          {"../up.pkt", packet("up")}});
  unpack();
  std::string s;
  readWholeFile(iDir / "cur/QUORVEL.CFG", &s);
  EXPECT_EQ(s, "the configuration");
  readWholeFile(iDir / "cur/areas.cfg", &s);
  EXPECT_EQ(s, "the areas");
  readWholeFile(iDir / "cur/0000abcd.pkt", &s);
  EXPECT_EQ(s, mine);
  // Sorted by text because "theirs" cannot keep its name 0000abcd.pkt, which "mine" holds, so the
  // file order is not relied on.
  std::vector<std::string> texts = packetTexts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"mine", "theirs", "up"})) << "every packet is kept";
  EXPECT_FALSE(Env::host().exists(iDir / "up.pkt"));
  for (const std::string& n : names(iDir / "cur")) {
    FileInfo info;
    ASSERT_TRUE(Env::host().fileInfo(iDir / ("cur/" + n), &info, false));
    EXPECT_EQ(info.kind, FileKind::kRegular) << n;
  }
  EXPECT_TRUE(names(iDir / "secin").empty());
}

TEST_F(UnpackTest, ABundlesNameRunsNothing) {
  NEED_UNZIP();
  const std::string sneaky[] = {"x';touch PWNED;'.mo0", "x';cd ..;touch PWNED;'.mo1", "-rf.mo2",
                                "$(touch PWNED).mo3", "`touch PWNED`.mo4"};
  int n = 0;
  for (const std::string& name : sneaky) {
    // Appended: at -O3 GCC 12 warns falsely (-Wrestrict) on "p" + string.
    bundle(name, {{std::string("p").append(std::to_string(n++)).append(".pkt"), packet(name)}});
  }
  // What each private directory held when it was removed.
  std::vector<std::string> held;
  WatchEnv watch(Env::host(), CallKind::kRemoveDir);
  watch.before([&](const Call& c) {
    for (const DirEntry& e : Env::host().listDir(c.path)) held.push_back(e.name);
  });
  {
    ScopedEnv scope(watch);
    unpack();
  }
  for (const std::string& seen : held) EXPECT_NE(seen, "PWNED");
  for (const char* d : {"", "cur", "secin", "cur/.quorvel-unpack"})
    EXPECT_FALSE(Env::host().exists(iDir / (std::string(d) + "/PWNED"))) << d;
  EXPECT_EQ(packetTexts().size(), 5u) << "each one was extracted";
  EXPECT_TRUE(names(iDir / "secin").empty());
}

TEST_F(UnpackTest, WhatIsNoRegularFileIsSkippedAndSaidOncePerRun) {
  NEED_UNZIP();
  ASSERT_EQ(mkfifo((iDir / "secin/00f0005f.mo0").c_str(), 0600), 0);
  ASSERT_TRUE(Env::host().makeDir(iDir / "secin/00f0005f.tu1"));
  bundle("00f0005f.we2", {{"a.pkt", packet("linked")}});
  ASSERT_EQ(symlink((iDir / "secin/00f0005f.we2").c_str(), (iDir / "secin/00f0005f.fr3").c_str()), 0);
  logged();
  unpack();
  unpack();
  EXPECT_EQ(packetTexts(), std::vector<std::string>{"linked"});
  EXPECT_EQ(names(iDir / "secin"), (std::vector<std::string>{"00f0005f.fr3", "00f0005f.mo0", "00f0005f.tu1"}));
  const std::string log = logged();
  for (const char* name : {"00f0005f.mo0", "00f0005f.tu1", "00f0005f.fr3"}) {
    const std::string line = "'" + iDir / ("secin/" + std::string(name)) + "' is not a regular file, skipped\n";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << name << "\n" << log;
    if (at != std::string::npos) {
      EXPECT_EQ(log.find(line, at + 1), std::string::npos) << name << "\n" << log;
    }
  }
}

TEST_F(UnpackTest, WhatAKilledRunLeftInThePrivateDirectoryGoes) {
  NEED_UNZIP();
  ASSERT_TRUE(Env::host().makeDirs(iDir / "cur/.quorvel-unpack/deep"));
  // A valid packet, so if it were taken for part of the new bundle, "old" would turn up among the
  // texts.
  ASSERT_TRUE(writeFileAtomically(iDir / "cur/.quorvel-unpack/old.pkt", packet("old")));
  bundle("00f0005f.sa0", {{"new.pkt", packet("new")}});
  unpack();
  EXPECT_EQ(packetTexts(), std::vector<std::string>{"new"});
  EXPECT_FALSE(Env::host().exists(iDir / "cur/.quorvel-unpack"));
}

// A bundle whose extraction ran out of room is good mail all the same: it
// stays where it is, with a line, and the next run with room tosses it.
class RoomTest : public UnpackTest {
 protected:
  const std::string kBundle = "00f0005f.fr0";
  void SetUp() override {
    UnpackTest::SetUp();
    bundle(kBundle, {{"big.pkt", packet(std::string(100000, 'x'))}});
    logged();
  }
  std::string stays() const {
    return "Bundle '" + iDir / ("secin/" + kBundle) + "' could not be unpacked for lack of room (";
  }
  // Unpacked again with room to spare: the packet comes out, the bundle goes.
  void unpackedLater() {
    unpack();
    EXPECT_TRUE(names(iDir / "secin").empty());
    EXPECT_EQ(packetTexts(), std::vector<std::string>{std::string(100000, 'x')});
    EXPECT_FALSE(Env::host().exists(iDir / "cur/.quorvel-unpack"));
  }
  void staysInPlace(const std::string& log) {
    EXPECT_EQ(names(iDir / "secin"), std::vector<std::string>{kBundle});
    EXPECT_TRUE(names(iDir / "cur").empty());
    EXPECT_NE(log.find(stays()), std::string::npos) << log;
    EXPECT_EQ(log.find("renamed to"), std::string::npos) << log;
  }
};

TEST_F(RoomTest, ASmallFileSystemLeavesTheBundleInPlace) {
  NEED_UNZIP();
  // The file system of the private directory has room for less than the
  // bundle, and the extract command fails as unzip does on a full disk.
  zipArchiver("unzip -o -j -qq %a; exit 50");
  {
    FullDiskEnv disk(Env::host(), 50000, pathUnder(iDir / "cur"));
    ScopedEnv use(disk);
    unpack();
  }
  staysInPlace(logged());
  // A failure with room to spare is the bundle's own: set aside.
  zipArchiver("exit 50");
  unpack();
  EXPECT_EQ(names(iDir / "secin"), std::vector<std::string>{"00f0005f.BAD"});
  ASSERT_TRUE(Env::host().rename(iDir / "secin/00f0005f.BAD", iDir / ("secin/" + kBundle)));
  zipArchiver("unzip -o -j -qq %a");
  unpackedLater();
}

// A real file system that fills up: a tmpfs, which takes root to mount.
TEST_F(RoomTest, AFullTmpfsLeavesTheBundleInPlace) {
  NEED_UNZIP();
  const std::string cur = iDir / "cur";
  if (getuid() != 0 || ::mount("tmpfs", cur.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here";
  unpack();
  const std::string log = logged();
  const bool unmounted = ::umount(cur.c_str()) == 0;
  ASSERT_TRUE(unmounted);
  staysInPlace(log);
  unpackedLater();
}

// The run's file-size limit is below what the bundle may unpack to: unzip
// is killed by SIGXFSZ, or, with the signal ignored, fails its write.
TEST_F(RoomTest, AFileSizeLimitLeavesTheBundleInPlace) {
  NEED_UNZIP();
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "killed by SIGXFSZ");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // Only what the child logs tells the parent anything: its exit code.
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      if (ignored) signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {16384, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
      logged();
      iInbound.unpackInbound(iDir / "cur");
      flushConsole();
      _exit(logged().find(stays()) != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the line of a bundle that stays";
    EXPECT_EQ(names(iDir / "secin"), std::vector<std::string>{kBundle});
    EXPECT_TRUE(names(iDir / "cur").empty());
  }
  unpackedLater();
}

}  // namespace
}  // namespace qv::test
