// Free names and set-aside names: a file goes to the first name nothing
// holds, never replacing a file, waiting only after a name that was taken.
#include "platform/freename.h"

#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "platform/dirtest.h"

namespace qv {
namespace {

// The host, with sleeps only counted, names that may be reported taken
// without a file, and a rename or creation that may fail for another reason.
class NamesEnv : public EnvWrapper {
 public:
  NamesEnv() : EnvWrapper(Env::host()) {}

  bool exists(const std::string& p) override {
    ++iLooks;
    return iTakenEverywhere || iTaken.count(p) || EnvWrapper::exists(p);
  }
  bool renameNoReplace(const std::string& f, const std::string& t) override {
    iRenames.push_back(t);
    if (iRaceOn == t) {
      // Another program takes the name between the look and the rename.
      iTaken.insert(t);
      errno = EEXIST;
      return false;
    }
    if (iRenameError != 0) {
      errno = iRenameError;
      return false;
    }
    return EnvWrapper::renameNoReplace(f, t);
  }
  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override {
    if (m == OpenMode::kExclusive && (iTakenEverywhere || iOpenError != 0)) {
      if (e) *e = iTakenEverywhere ? EEXIST : iOpenError;
      return nullptr;
    }
    return EnvWrapper::open(p, m, e, r);
  }
  void sleepMs(unsigned ms) override { iSleeps.push_back(ms); }

  std::set<std::string> iTaken;
  bool iTakenEverywhere = false;
  std::string iRaceOn;
  int iRenameError = 0;
  int iOpenError = 0;
  int iLooks = 0;
  std::vector<std::string> iRenames;
  std::vector<unsigned> iSleeps;
};

class FreeNameTest : public test::TempDirTest {
 protected:
  // "p0", "p1", ... in the test's directory.
  NameSeries series() {
    return [this](int n) {
      std::string name = "p";  // built in pieces: GCC 12 warns falsely on a literal plus a string at -O3
      name += std::to_string(n);
      return path(name);
    };
  }
  std::vector<unsigned> waits(size_t n) const { return std::vector<unsigned>(n, kFreeNameWaitMs); }

  NamesEnv iEnv;
  ScopedEnv iScoped{iEnv};
};

TEST_F(FreeNameTest, RenameTakesTheFirstFreeNameAndWaitsOnlyAfterATakenOne) {
  struct Case {
    const char* what;
    std::vector<std::string> onDisk;  // taken by files
    std::string race;                 // taken between the look and the rename
    int index;
    size_t waits;
  } cases[] = {
      {"free at once", {}, "", 0, 0},
      {"two taken", {"p0", "p1"}, "", 2, 2},
      {"taken while renaming", {}, "p0", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const DirEntry& e : Env::host().listDir(dir())) Env::host().remove(path(e.name));
    iEnv.iSleeps.clear();
    iEnv.iTaken.clear();
    iEnv.iRaceOn = c.race.empty() ? "" : path(c.race);
    for (const std::string& n : c.onDisk) put(n, "older " + n);
    put("from", "moving");
    FreeName got;
    ASSERT_TRUE(renameToFreeName(path("from"), series(), &got).isOk());
    EXPECT_EQ(got.iIndex, c.index);
    EXPECT_EQ(got.iName, path("p" + std::to_string(c.index)));
    EXPECT_EQ(get("p" + std::to_string(c.index)), "moving");
    EXPECT_FALSE(Env::host().exists(path("from")));
    for (const std::string& n : c.onDisk) EXPECT_EQ(get(n), "older " + n);
    EXPECT_EQ(iEnv.iSleeps, waits(c.waits));
  }
}

TEST_F(FreeNameTest, RenameGivesUpAtTheLimitAndOnAnyOtherFailure) {
  put("from", "staying");
  // Every name taken: the limit, with a wait between two attempts.
  iEnv.iTakenEverywhere = true;
  FreeName got;
  Status st = renameToFreeName(path("from"), series(), &got);
  EXPECT_EQ(st.code(), Status::Code::kExists);
  EXPECT_EQ(st.sysError(), EEXIST);
  EXPECT_EQ(got.iIndex, kFreeNameAttempts - 1);
  EXPECT_EQ(got.iName, path("p" + std::to_string(kFreeNameAttempts - 1)));
  EXPECT_NE(st.message().find(path("from")), std::string::npos) << st.message();
  EXPECT_EQ(iEnv.iSleeps.size(), size_t(kFreeNameAttempts - 1));
  EXPECT_TRUE(iEnv.iRenames.empty()) << "a taken name is never renamed to";

  // A failure that is not the name's: no other name is tried.
  iEnv.iTakenEverywhere = false;
  iEnv.iSleeps.clear();
  iEnv.iRenameError = EACCES;
  st = renameToFreeName(path("from"), series(), &got);
  EXPECT_EQ(st.code(), Status::Code::kIoError);
  EXPECT_EQ(st.sysError(), EACCES);
  EXPECT_EQ(got.iName, path("p0"));
  EXPECT_NE(st.message().find(path("p0")), std::string::npos) << st.message();
  EXPECT_EQ(iEnv.iRenames, std::vector<std::string>{path("p0")});
  EXPECT_TRUE(iEnv.iSleeps.empty());
  EXPECT_EQ(get("from"), "staying");
}

TEST_F(FreeNameTest, TheStepBeforeEachRenameHearsOnlyFreeNamesAndMayStopTheSearch) {
  put("from", "moving");
  put("p0", "older");
  std::vector<std::string> heard;
  FreeName got;
  Status st = renameToFreeName(path("from"), series(), &got, [&](const std::string& to) {
    heard.push_back(to);
    return Status::error(Status::Code::kIoError, "no note");
  });
  EXPECT_EQ(st.message(), "no note");
  EXPECT_EQ(heard, std::vector<std::string>{path("p1")});
  EXPECT_TRUE(iEnv.iRenames.empty());
  EXPECT_EQ(get("from"), "moving");

  heard.clear();
  ASSERT_TRUE(renameToFreeName(path("from"), series(), &got, [&](const std::string& to) {
                heard.push_back(to);
                return Status::ok();
              }).isOk());
  EXPECT_EQ(heard, std::vector<std::string>{path("p1")});
  EXPECT_EQ(get("p1"), "moving");
}

TEST_F(FreeNameTest, CreateClaimsTheFirstFreeNameAndNeverOpensWhatLiesThere) {
  put("p0", "older");
  put("target", "not ours");
  ASSERT_EQ(symlink(path("target").c_str(), path("p1").c_str()), 0);
  FreeName got;
  std::unique_ptr<File> file;
  ASSERT_TRUE(createFreeName(series(), &got, &file).isOk());
  EXPECT_EQ(got.iIndex, 2);
  EXPECT_EQ(got.iName, path("p2"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new", 3));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(get("p2"), "new");
  EXPECT_EQ(get("p0"), "older");
  EXPECT_EQ(get("target"), "not ours");
  EXPECT_EQ(iEnv.iSleeps, waits(2));

  // Without a file asked for, the name is claimed all the same.
  iEnv.iSleeps.clear();
  ASSERT_TRUE(createFreeName(series(), &got).isOk());
  EXPECT_EQ(got.iName, path("p3"));
  EXPECT_TRUE(Env::host().isFile(path("p3")));
}

TEST_F(FreeNameTest, CreateGivesUpAtTheLimitAndOnAnyOtherFailure) {
  iEnv.iTakenEverywhere = true;
  FreeName got;
  Status st = createFreeName(series(), &got);
  EXPECT_EQ(st.code(), Status::Code::kExists);
  EXPECT_EQ(st.sysError(), EEXIST);
  EXPECT_EQ(got.iIndex, kFreeNameAttempts - 1);
  EXPECT_EQ(iEnv.iSleeps.size(), size_t(kFreeNameAttempts - 1));

  iEnv.iTakenEverywhere = false;
  iEnv.iSleeps.clear();
  iEnv.iOpenError = ENOSPC;
  st = createFreeName(series(), &got);
  EXPECT_EQ(st.code(), Status::Code::kIoError);
  EXPECT_EQ(st.sysError(), ENOSPC);
  EXPECT_EQ(got.iName, path("p0"));
  EXPECT_NE(st.message().find(path("p0")), std::string::npos) << st.message();
  EXPECT_TRUE(iEnv.iSleeps.empty());
  EXPECT_TRUE(Env::host().listDir(dir()).empty());
}

// Two names for a file, then no more.
std::string twoNames(const std::string& path, int n) {
  return n >= 2 ? std::string() : path + (n == 0 ? ".bad" : ".1.bad");
}

TEST_F(FreeNameTest, SetAsideNeverReplacesAFileNorWaits) {
  put("f", "set aside");
  put("f.bad", "older");
  std::string to;
  ASSERT_TRUE(moveAside(path("f"), twoNames, &to).isOk());
  EXPECT_EQ(to, path("f.1.bad"));
  EXPECT_EQ(get("f.1.bad"), "set aside");
  EXPECT_EQ(get("f.bad"), "older");

  // Every name taken: the file stays, and so does every other.
  put("g", "set aside");
  put("g.bad", "older");
  put("g.1.bad", "older too");
  Status st = moveAside(path("g"), twoNames, &to);
  EXPECT_EQ(st.code(), Status::Code::kExists);
  EXPECT_EQ(to, path("g.1.bad"));
  EXPECT_EQ(get("g"), "set aside");
  EXPECT_EQ(get("g.bad"), "older");
  EXPECT_EQ(get("g.1.bad"), "older too");

  // A rule with no name for the file.
  st = moveAside(path("g"), [](const std::string&, int) { return std::string(); }, &to);
  EXPECT_EQ(st.code(), Status::Code::kInvalid);
  EXPECT_EQ(get("g"), "set aside");
  EXPECT_TRUE(iEnv.iSleeps.empty()) << "set-aside names are no clock's: nothing is waited for";
}

TEST_F(FreeNameTest, SetAsideStopsAtAFailureThatIsNotTheName) {
  put("f", "set aside");
  iEnv.iRenameError = EROFS;
  std::string to;
  Status st = moveAside(path("f"), twoNames, &to);
  EXPECT_EQ(st.code(), Status::Code::kIoError);
  EXPECT_EQ(st.sysError(), EROFS);
  EXPECT_EQ(iEnv.iRenames, std::vector<std::string>{path("f.bad")});
  EXPECT_EQ(get("f"), "set aside");
}

}  // namespace
}  // namespace qv
