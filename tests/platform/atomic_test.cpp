/*
 * Tests writeFileAtomically and readWholeFile on real files in a temporary directory. The write is
 * expected to build a temporary in the target's directory and rename it over the target, so a
 * check usually covers three things: the contents, the mode or owner, and that no other name is
 * left in the directory. Failures come from an Env put in place through ScopedEnv, while setup and
 * checks go through Env::host() and so stay out of reach of the injected faults.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "common/faultenv.h"
#include "dirtest.h"

namespace qv {
namespace {

enum class Step { kOpen, kWrite, kSync, kClose, kSetMode, kRename };

// Every call of one step fails; those on a file fail only for the
// temporary, which is opened exclusively.
test::Fault failing(Step step) {
  // Exclusive opening is what tells the temporary from other files, so opens, writes, syncs and
  // closes elsewhere still work.
  const test::Match temporary = [](const test::Call& c) { return c.mode == OpenMode::kExclusive; };
  switch (step) {
    case Step::kOpen:
      return {.kinds = test::CallKind::kOpenWrite, .where = temporary, .times = test::Fault::kOnward, .error = EACCES};
    case Step::kWrite:  // a disk that fills half way
      // Half of the bytes arrive before ENOSPC, so a partly filled temporary exists and has to be
      // removed.
      return {.kinds = test::CallKind::kWrite, .where = temporary, .times = test::Fault::kOnward, .error = ENOSPC,
              .tear = test::halfWay()};
    case Step::kSync: return {.kinds = test::CallKind::kSync, .where = temporary, .times = test::Fault::kOnward};
    case Step::kClose: return {.kinds = test::CallKind::kClose, .where = temporary, .times = test::Fault::kOnward};
    // Mode changes and renames have no filter: each one made while the fault is in place fails.
    case Step::kSetMode: return {.kinds = test::CallKind::kChmod, .times = test::Fault::kOnward};
    case Step::kRename: return {.kinds = test::CallKind::kRename, .times = test::Fault::kOnward};
  }
  // Reached only by a value outside the enum; the empty fault keeps a return on every path.
  return {};
}

class AtomicTest : public test::TempDirTest {
 protected:
  // The names come in the order listDir gives them, unsorted, which is why the tests compare only
  // with lists of one name.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const DirEntry& e : Env::host().listDir(dir())) out.push_back(e.name);
    return out;
  }
};

TEST_F(AtomicTest, ReplacesAndKeepsPermissionBits) {
  Env& env = Env::host();
  put("areas.bbs", "old contents");
  ASSERT_TRUE(env.setFileMode(path("areas.bbs"), 0600));
  FileId before;
  // Identity is taken before the write because rewriting in place would keep it; only a
  // replacement changes it.
  ASSERT_TRUE(env.fileId(path("areas.bbs"), &before));
  ASSERT_TRUE(writeFileAtomically(path("areas.bbs"), "new contents"));
  EXPECT_EQ(get("areas.bbs"), "new contents");
  EXPECT_EQ(env.fileMode(path("areas.bbs")), 0600);
  FileId after;
  ASSERT_TRUE(env.fileId(path("areas.bbs"), &after));
  EXPECT_FALSE(before == after);  // a new file took the name in one step
  EXPECT_EQ(names(), std::vector<std::string>{"areas.bbs"});

  ASSERT_TRUE(writeFileAtomically(path("areas.bbs"), "", 0640));  // given mode, empty contents
  EXPECT_EQ(get("areas.bbs"), "");
  EXPECT_EQ(env.fileMode(path("areas.bbs")), 0640);
}

TEST_F(AtomicTest, LongestNameStillWorks) {
  // 255 bytes is the usual limit for one file name, so a temporary named by adding to this name
  // could not be created.
  std::string name(255, 'n');
  put(name, "old");
  ASSERT_TRUE(writeFileAtomically(path(name), "new"));
  EXPECT_EQ(get(name), "new");
  EXPECT_EQ(names(), std::vector<std::string>{name});
}

TEST_F(AtomicTest, NewFileIs0644UnderTheUmask) {
  Env& env = Env::host();
  struct Case {
    mode_t mask;
    int mode;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0644}, {027, 0640}};
  for (const Case& c : cases) {
    // The umask belongs to the whole process, so it is put back before the assertion, which could
    // leave the test early. The expected mode is 0644 without the masked bits: 027 gives 0640, and
    // 0 still gives 0644, not 0666.
    mode_t old = umask(c.mask);
    std::string name = "new" + std::to_string(c.mask);
    bool ok = writeFileAtomically(path(name), "x");
    umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(env.fileMode(path(name)), c.mode) << std::oct << c.mask;
  }
}

TEST_F(AtomicTest, WritesBesideTheTargetOfALink) {
  Env& env = Env::host();
  ASSERT_TRUE(env.makeDir(path("real")));
  put("real/config", "old");
  ASSERT_TRUE(env.setFileMode(path("real/config"), 0604));
  // The link's text is relative to the directory the link is in, and must read the same after the
  // write.
  ASSERT_EQ(symlink("real/config", path("config").c_str()), 0);
  ASSERT_TRUE(writeFileAtomically(path("config"), "new"));
  EXPECT_EQ(env.readLink(path("config")), "real/config");  // still a link
  EXPECT_EQ(get("real/config"), "new");
  EXPECT_EQ(env.fileMode(path("real/config")), 0604);
  // One entry means the temporary made beside the real file is gone too.
  EXPECT_EQ(env.listDir(path("real")).size(), 1u);
}

TEST_F(AtomicTest, AFailureKeepsTheOldFileAndLeavesNoTemporary) {
  for (Step step : {Step::kOpen, Step::kWrite, Step::kSync, Step::kClose, Step::kSetMode, Step::kRename}) {
    SCOPED_TRACE(static_cast<int>(step));
    put("echomail.jam", "old contents");
    ASSERT_TRUE(Env::host().setFileMode(path("echomail.jam"), 0640));
    // A new FailEnv for each round, so that one step fails at a time.
    test::FailEnv faulty;
    faulty.add(failing(step));
    {
      ScopedEnv scoped(faulty);
      EXPECT_FALSE(writeFileAtomically(path("echomail.jam"), std::string(100000, 'n')));
      // With no old file to keep, a failure must not leave the new name behind either; the list of
      // names below shows it.
      EXPECT_FALSE(writeFileAtomically(path("fresh"), "new"));
    }
    EXPECT_EQ(get("echomail.jam"), "old contents");
    EXPECT_EQ(Env::host().fileMode(path("echomail.jam")), 0640);
    EXPECT_EQ(names(), std::vector<std::string>{"echomail.jam"});
  }
  EXPECT_FALSE(writeFileAtomically(path("no/such/dir/file"), "x"));
  // A path ending in a slash names no file to replace.
  EXPECT_FALSE(writeFileAtomically(dir() + "/", "x"));
}

TEST_F(AtomicTest, KeepsOwnerAndGroupWhereTheRunMaySetThem) {
  Env& env = Env::host();
  put("areas.cfg", "old");
  FileInfo info;
  // Only root may give a file to another user, so this part is passed over in an ordinary run.
  if (getuid() == 0) {
    // A run as root (sudo) leaves the sysop's file the sysop's.
    ASSERT_TRUE(env.setFileOwner(path("areas.cfg"), 65534, 65534));
    ASSERT_TRUE(env.setFileMode(path("areas.cfg"), 0600));
    ASSERT_TRUE(writeFileAtomically(path("areas.cfg"), "new"));
    ASSERT_TRUE(env.fileInfo(path("areas.cfg"), &info));
    EXPECT_EQ(info.owner, 65534u);
    EXPECT_EQ(info.group, 65534u);
    EXPECT_EQ(info.mode, 0600);
  }
  // An owner that cannot be set is no failure: the file is still written.
  ASSERT_TRUE(env.setFileOwner(path("areas.cfg"), getuid(), getgid()));
  // Makes the target look owned by 4242, so that the writer has an owner to restore, then refuses
  // and records each attempt. The temporary keeps its real owner because names with .tmp are left
  // out.
  class NoChown : public EnvWrapper {
   public:
    NoChown() : EnvWrapper(Env::host()) {}
    bool fileInfo(const std::string& p, FileInfo* i, bool f) override {
      if (!target().fileInfo(p, i, f)) return false;
      if (p.find("areas.cfg") != std::string::npos && p.find(".tmp") == std::string::npos) i->owner = 4242;
      return true;
    }
    bool setFileOwner(const std::string&, uint32_t o, uint32_t g) override {
      iCalls.push_back(std::to_string(o) + ":" + std::to_string(g));
      return false;
    }
    std::vector<std::string> iCalls;
  } noChown;
  {
    ScopedEnv scoped(noChown);
    EXPECT_TRUE(writeFileAtomically(path("areas.cfg"), "newer"));
  }
  EXPECT_EQ(get("areas.cfg"), "newer");
  ASSERT_EQ(noChown.iCalls.size(), 1u);  // the group stays the same: no second try
  EXPECT_EQ(names(), std::vector<std::string>{"areas.cfg"});
}

TEST_F(AtomicTest, StaleTemporariesOfAKilledWriterGo) {
  Env& env = Env::host();
  put("areas.cfg", "old");
  // What goes has a dot, the target's name, two hexadecimal fields and .tmp at the very end, and
  // is old enough: 601 seconds is, 590 is not. The names that stay at 86400 seconds each break one
  // part of that form, such as xyz, which is not hexadecimal.
  struct Case {
    const char* name;
    int age;  // seconds
    bool stays;
  } cases[] = {
      {".areas.cfg.1a2b3c.0.tmp", 601, false},
      {".areas.cfg.ffff.1f.tmp", 86400, false},
      {".areas.cfg.1a2b3c.1.tmp", 590, true},  // a writer may still be at it
      {".areas.cfg.tmp", 86400, true},          // not one of ours
      {".areas.cfg.xyz.0.tmp", 86400, true},
      {".areas.cfg.12.0.tmp.keep", 86400, true},
      {".other.cfg.12.0.tmp", 86400, true},
      {"areas.cfg.12.0.tmp", 86400, true},
  };
  std::time_t now = std::time(nullptr);
  for (const Case& c : cases) {
    put(c.name, std::string(1000, 'x'));
    // Set after put(), since writing the file would make its times current again.
    struct timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(c.name).c_str(), times, 0), 0);
  }
  // A link by such a name is left alone, and what it names as well.
  ASSERT_TRUE(env.makeDir(path("keep")));
  put("keep/precious", "p");
  ASSERT_EQ(symlink("keep/precious", path(".areas.cfg.99.0.tmp").c_str()), 0);
  struct timespec old[2] = {{now - 86400, 0}, {now - 86400, 0}};
  // Ages the link itself. Followed, the call would age keep/precious instead, and the link could
  // survive merely for being young.
  ASSERT_EQ(utimensat(AT_FDCWD, path(".areas.cfg.99.0.tmp").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

  ASSERT_TRUE(writeFileAtomically(path("areas.cfg"), "new"));
  EXPECT_EQ(get("areas.cfg"), "new");
  for (const Case& c : cases) EXPECT_EQ(env.exists(path(c.name)), c.stays) << c.name;
  EXPECT_TRUE(env.exists(path(".areas.cfg.99.0.tmp")));
  EXPECT_EQ(get("keep/precious"), "p");
}

TEST_F(AtomicTest, ReadWholeFile) {
  std::string big(300000, '\0');
  // Since 7 is odd, each run of 256 bytes holds every byte value once, zero and line ends
  // included; i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(writeFileAtomically(path("big"), big));
  std::string back;
  ASSERT_TRUE(readWholeFile(path("big"), &back));
  EXPECT_EQ(back, big);
  // A failed read of a missing file must leave the caller's string as it was.
  back = "unchanged";
  EXPECT_FALSE(readWholeFile(path("none"), &back));
  EXPECT_EQ(back, "unchanged");
  EXPECT_FALSE(readWholeFile(dir(), &back));  // a directory reads as an error
}

}  // namespace
}  // namespace qv
