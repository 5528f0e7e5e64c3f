#include <sys/stat.h>
#include <unistd.h>

#include "dirtest.h"

namespace qv {
namespace {

// A File that fails the one call it is told to.
class FaultyFile : public FileWrapper {
 public:
  enum Fault { kNone, kWrite, kSync, kClose };
  FaultyFile(std::unique_ptr<File> inner, Fault fault) : FileWrapper(std::move(inner)), iFault(fault) {}
  bool write(const void* b, size_t n) override {
    if (iFault == kWrite) {
      target().write(b, n / 2);  // a disk that fills half way
      errno = ENOSPC;
      return false;
    }
    return target().write(b, n);
  }
  bool writeAt(uint64_t o, const void* b, size_t n) override { return iFault != kWrite && target().writeAt(o, b, n); }
  bool sync() override { return iFault != kSync && target().sync(); }
  bool close() override { return target().close() && iFault != kClose; }

 private:
  Fault iFault;
};

enum class Step { kOpen, kWrite, kSync, kClose, kSetMode, kRename };

class FaultyEnv : public EnvWrapper {
 public:
  explicit FaultyEnv(Step step) : EnvWrapper(Env::host()), iStep(step) {}
  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e) override {
    if (m != OpenMode::kExclusive) return target().open(p, m, e);
    if (iStep == Step::kOpen) {
      if (e) *e = EACCES;
      return nullptr;
    }
    auto f = target().open(p, m, e);
    if (!f) return f;
    FaultyFile::Fault fault = iStep == Step::kWrite  ? FaultyFile::kWrite
                              : iStep == Step::kSync ? FaultyFile::kSync
                              : iStep == Step::kClose ? FaultyFile::kClose
                                                      : FaultyFile::kNone;
    return std::make_unique<FaultyFile>(std::move(f), fault);
  }
  bool setFileMode(const std::string& p, int m) override { return iStep != Step::kSetMode && target().setFileMode(p, m); }
  bool rename(const std::string& f, const std::string& t) override { return iStep != Step::kRename && target().rename(f, t); }

 private:
  Step iStep;
};

class AtomicTest : public test::TempDirTest {
 protected:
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
  ASSERT_EQ(symlink("real/config", path("config").c_str()), 0);
  ASSERT_TRUE(writeFileAtomically(path("config"), "new"));
  EXPECT_EQ(env.readLink(path("config")), "real/config");  // still a link
  EXPECT_EQ(get("real/config"), "new");
  EXPECT_EQ(env.fileMode(path("real/config")), 0604);
  EXPECT_EQ(env.listDir(path("real")).size(), 1u);
}

TEST_F(AtomicTest, AFailureKeepsTheOldFileAndLeavesNoTemporary) {
  for (Step step : {Step::kOpen, Step::kWrite, Step::kSync, Step::kClose, Step::kSetMode, Step::kRename}) {
    SCOPED_TRACE(static_cast<int>(step));
    put("echomail.jam", "old contents");
    ASSERT_TRUE(Env::host().setFileMode(path("echomail.jam"), 0640));
    FaultyEnv faulty(step);
    {
      ScopedEnv scoped(faulty);
      EXPECT_FALSE(writeFileAtomically(path("echomail.jam"), std::string(100000, 'n')));
      EXPECT_FALSE(writeFileAtomically(path("fresh"), "new"));
    }
    EXPECT_EQ(get("echomail.jam"), "old contents");
    EXPECT_EQ(Env::host().fileMode(path("echomail.jam")), 0640);
    EXPECT_EQ(names(), std::vector<std::string>{"echomail.jam"});
  }
  EXPECT_FALSE(writeFileAtomically(path("no/such/dir/file"), "x"));
  EXPECT_FALSE(writeFileAtomically(dir() + "/", "x"));
}

TEST_F(AtomicTest, ReadWholeFile) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(writeFileAtomically(path("big"), big));
  std::string back;
  ASSERT_TRUE(readWholeFile(path("big"), &back));
  EXPECT_EQ(back, big);
  back = "unchanged";
  EXPECT_FALSE(readWholeFile(path("none"), &back));
  EXPECT_EQ(back, "unchanged");
  EXPECT_FALSE(readWholeFile(dir(), &back));  // a directory reads as an error
}

}  // namespace
}  // namespace qv
