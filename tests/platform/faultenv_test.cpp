// The host wrappers the tests build their faults from: what each one fails,
// what a torn or refused call leaves on disk, and how they stack.
#include "common/faultenv.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/killpoints.h"
#include "common/standinenv.h"
#include "common/watchenv.h"
#include "dirtest.h"

namespace qv {
namespace {

using test::Call;
using test::CallKind;
using test::FailEnv;
using test::Fault;
using test::FullDiskEnv;
using test::Then;
using test::WatchEnv;

// The two helpers stand on different sides of the faults: writeNew goes through whatever Env is
// installed, while exists asks the host itself, so a fault, a stopped world or a watch cannot
// colour the answer.
class FaultEnvTest : public test::TempDirTest {
 protected:
  // Writes bytes to a new file through the installed Env; false when a write fails.
  bool writeNew(const std::string& name, const std::string& bytes) {
    // The File is dropped on return, so a test that reads the bytes back finds them closed. A
    // failed write leaves the file there with whatever part went.
    auto f = Env::get().open(path(name), OpenMode::kTruncate);
    return f && f->write(bytes.data(), bytes.size());
  }
  bool exists(const std::string& name) { return Env::host().exists(path(name)); }
};

// Each case runs five renames against one fault and compares which of them went. With nth 2 and
// times 2 the second and third are refused, which gives true, false, false, true, true.
TEST_F(FaultEnvTest, TheCountedCallsFromTheNthOnFailAsOftenAsTold) {
  struct Case {
    const char* what;
    Fault fault;
    std::vector<bool> renamed;  // of five renames
  } cases[] = {
      {"the third", {.kinds = CallKind::kRename, .nth = 3}, {true, true, false, true, true}},
      {"two from the second", {.kinds = CallKind::kRename, .nth = 2, .times = 2}, {true, false, false, true, true}},
      {"from the fourth on", {.kinds = CallKind::kRename, .nth = 4, .times = Fault::kOnward},
       {true, true, true, false, false}},
      {"only those it picks", {.kinds = CallKind::kRename, .where = test::pathEndsWith(".b"), .nth = 2},
       {true, true, true, false, true}},  // a, b, a, b, a: the second ".b"
      {"another kind", {.kinds = CallKind::kRemove, .times = Fault::kOnward}, {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new FailEnv for each case, so that its count of calls begins at one again.
    FailEnv env;
    env.add(c.fault);
    ScopedEnv use(env);
    std::vector<bool> renamed;
    for (int i = 0; i < 5; ++i) {
      const std::string from = path(i % 2 ? "x.b" : "x.a");
      // Made anew each round, since a rename that goes takes its source away.
      put(i % 2 ? "x.b" : "x.a", "x");
      // Cleared so that the EIO below can only come from this call. EIO is what a fault gives when
      // it names no error of its own.
      errno = 0;
      bool ok = Env::get().rename(from, path("to"));
      renamed.push_back(ok);
      if (!ok) {
        EXPECT_EQ(errno, EIO);
        EXPECT_TRUE(Env::host().exists(from)) << "a refused rename changes nothing";
      }
    }
    EXPECT_EQ(renamed, c.renamed);
    // failed() counts the calls refused, not those looked at: in the last case renames pass a
    // fault for removals and it stays 0.
    EXPECT_EQ(env.failed(), int(std::count(renamed.begin(), renamed.end(), false)));
  }
}

// Every kind of call has its own way to report a failure: a Status with code and system error, an
// error by pointer, or -1. The fault gives just the errno value, and the code must follow from it:
// EEXIST becomes kExists, EWOULDBLOCK becomes kBusy.
TEST_F(FaultEnvTest, FailuresAnswerAsTheHostsDo) {
  FailEnv env;
  env.add({.kinds = CallKind::kExclusive, .error = EEXIST});
  env.add({.kinds = CallKind::kLockFile, .error = EWOULDBLOCK});
  env.add({.kinds = CallKind::kOpenWrite, .error = ENOSPC});
  env.add({.kinds = CallKind::kRun, .error = EACCES});
  ScopedEnv use(env);
  Status flag = Env::get().createExclusive(path("a.bsy"));
  EXPECT_EQ(flag.code(), Status::Code::kExists);
  EXPECT_EQ(flag.sysError(), EEXIST);
  EXPECT_NE(flag.message().find(path("a.bsy")), std::string::npos) << flag.message();
  std::unique_ptr<File> held;
  EXPECT_EQ(Env::get().lockExclusive(path("run.lock"), &held).code(), Status::Code::kBusy);
  EXPECT_FALSE(held);
  int error = 0;
  EXPECT_FALSE(Env::get().open(path("new"), OpenMode::kCreate, &error));
  EXPECT_EQ(error, ENOSPC);
  EXPECT_EQ(Env::get().runCommand("touch " + shellQuote(path("ran"))), -1);
  // Refused calls must not have done their work first, so none of the four names may be on disk.
  EXPECT_FALSE(exists("a.bsy") || exists("run.lock") || exists("new") || exists("ran"));
  // Each failed once: the next ones go.
  EXPECT_TRUE(Env::get().createExclusive(path("a.bsy")).isOk());
  // The same command as above now runs, so the fault was used up by its one failure.
  EXPECT_EQ(Env::get().runCommand("touch " + shellQuote(path("ran"))), 0);
  EXPECT_TRUE(exists("ran"));
  // A failed close is a late write error: the file is closed all the same.
  env.add({.kinds = CallKind::kClose});
  auto f = Env::get().open(path("closed"), OpenMode::kTruncate);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->close());
  EXPECT_FALSE(f->write("x", 1));
}

// The first part tears a write and lets the file go on. The second stops everything at the tear,
// as if the process had been killed there, and then lifts the stop.
TEST_F(FaultEnvTest, ATornWritePutsItsFirstPartThenFailsOrStopsTheWorld) {
  const std::string bytes = "0123456789";
  {
    FailEnv env;
    // The second write has six bytes, "456789", and half of them go: "0123", then "456", then the
    // "!" of the third write make "0123456!".
    env.add({.kinds = CallKind::kWrite, .nth = 2, .error = ENOSPC, .tear = test::halfWay()});
    ScopedEnv use(env);
    auto f = Env::get().open(path("half"), OpenMode::kTruncate);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->write(bytes.data(), 4));
    errno = 0;
    EXPECT_FALSE(f->write(bytes.data() + 4, 6));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(f->write("!", 1)) << "only that write failed";
    EXPECT_FALSE(env.stopped());
  }
  EXPECT_EQ(get("half"), "0123456!");

  put("kept", "old");
  // Declared outside the block so that it outlives the ScopedEnv: the stop is still in force when
  // env is installed again further down.
  FailEnv env;
  env.add({.kinds = CallKind::kWrite,
           .where = [](const Call& c) { return c.positioned; },
           .tear = test::beforeByte(8),
           .then = Then::kStop});
  {
    ScopedEnv use(env);
    auto f = Env::get().open(path("cut"), OpenMode::kTruncate);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->write(bytes.data(), 5));  // not positioned: not counted
    // These five bytes would fill offsets 5 to 9. The tear before byte 8 lets "012" through at 5,
    // 6 and 7, so the file ends as "01234012".
    EXPECT_FALSE(f->writeAt(5, bytes.data(), 5));
    EXPECT_TRUE(env.stopped());
    // Killed there: nothing changes any more, what is there can be read.
    EXPECT_FALSE(f->write("x", 1));
    EXPECT_FALSE(f->truncate(0));
    EXPECT_FALSE(Env::get().rename(path("kept"), path("gone")));
    EXPECT_FALSE(Env::get().remove(path("kept")));
    EXPECT_FALSE(Env::get().makeDir(path("dir")));
    EXPECT_FALSE(Env::get().open(path("other"), OpenMode::kCreate));
    std::string read;
    // Reading goes on after the stop, and shows that the refused rename and remove left the old
    // file whole.
    ASSERT_TRUE(readWholeFile(path("kept"), &read));
    EXPECT_EQ(read, "old");
  }
  EXPECT_EQ(get("cut"), "01234012");
  EXPECT_FALSE(exists("gone") || exists("dir") || exists("other"));
  env.clear();
  {
    ScopedEnv use(env);
    EXPECT_TRUE(Env::get().remove(path("kept"))) << "cleared, the world goes again";
  }
}

// The limit is an offset in the file, not a count of calls. From byte 6, reads of four bytes give
// "0123", then a short "45", and the read that starts at 6 fails. From byte 10 the whole text
// comes, but the read that would have found the end fails. From byte 20 the end is met first.
TEST_F(FaultEnvTest, FromAByteOfAFileOnReadsAndWritesFail) {
  put("text", "0123456789");
  struct Case {
    int64_t from;
    std::string got;  // by reads of four bytes
    bool failed;
  } cases[] = {{0, "", true}, {6, "012345", true}, {10, "0123456789", true}, {20, "0123456789", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    FailEnv env;
    env.add({.kinds = CallKind::kRead, .fromByte = c.from});
    ScopedEnv use(env);
    auto f = Env::get().open(path("text"), OpenMode::kRead);
    ASSERT_TRUE(f);
    std::string got;
    char buf[4];
    // Kept outside the loop, because its last value tells the end of the file (0) from a failure
    // (negative).
    long n;
    while ((n = f->read(buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(n < 0, c.failed);
  }
  FailEnv env;
  env.add({.kinds = CallKind::kWrite, .error = EFBIG, .fromByte = 6});
  ScopedEnv use(env);
  // One write of ten bytes reaches past byte 6: six are put down and the call still fails.
  EXPECT_FALSE(writeNew("grown", "0123456789"));
  EXPECT_EQ(get("grown"), "012345") << "the bytes before it went";
}

// The room is shared by all files written through the wrapper. Of ten bytes "a" takes six, "b"
// gets the four that are left and fails, and "c" gets none.
TEST_F(FaultEnvTest, AFullDiskTakesWhatFitsAcrossFilesThenNothing) {
  FullDiskEnv env(Env::host(), 10);
  ScopedEnv use(env);
  EXPECT_TRUE(writeNew("a", "123456"));
  errno = 0;
  EXPECT_FALSE(writeNew("b", "abcdef"));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(writeNew("c", "x"));
  EXPECT_TRUE(writeNew("d", "")) << "nothing needs no room";
  EXPECT_EQ(get("a"), "123456");
  EXPECT_EQ(get("b"), "abcd");
  EXPECT_EQ(get("c"), "");
  env.setRoom(FullDiskEnv::kUnlimited);
  EXPECT_TRUE(writeNew("c", std::string(100000, 'x')));

  // Full for some files only.
  FullDiskEnv some(Env::host(), 0, test::pathEndsWith(".sqd"));
  // Installed over the first wrapper, but built on the host, so the room set in env plays no part
  // here.
  ScopedEnv useSome(some);
  EXPECT_FALSE(writeNew("base.sqd", "x"));
  EXPECT_TRUE(writeNew("base.sqi", "x"));
}

// The watch lies over the fault, so it sees a refused call too and learns from c.ok how it ended.
// The before hook finds the disk as it was, the after hook as the call left it.
TEST_F(FaultEnvTest, AWatchSeesTheCallsOfItsKindsAndActsAroundThem) {
  put("a", "x");
  FailEnv fail;
  fail.add({.kinds = CallKind::kRename, .nth = 2});
  WatchEnv watch(fail, CallKind::kRename | CallKind::kRemove);
  std::vector<std::string> seen;  // each hook, and whether b is there
  auto b = [this] { return exists("b") ? " b" : ""; };
  // Cuts the test directory and the slash after it from the path, which leaves the bare name.
  watch.before([&](const Call& c) { seen.push_back("before " + c.path.substr(dir().size() + 1) + b()); });
  watch.after([&](const Call& c) { seen.push_back(std::string(c.ok ? "after ok" : "after failed") + b()); });
  {
    ScopedEnv use(watch);
    EXPECT_TRUE(Env::get().rename(path("a"), path("b")));
    EXPECT_FALSE(Env::get().rename(path("b"), path("c")));  // the fault below it
    EXPECT_TRUE(Env::get().exists(path("b")));                // a question: not watched
    EXPECT_TRUE(Env::get().remove(path("b")));
  }
  // The first rename makes b appear between its two hooks, the refused one leaves it there, and
  // the remove takes it away before its after hook.
  EXPECT_EQ(seen, (std::vector<std::string>{"before a", "after ok b", "before b b", "after failed b", "before b b",
                                            "after ok"}));
  ASSERT_EQ(watch.count(), 3);
  EXPECT_EQ(watch.count(CallKind::kRemove), 1);
  EXPECT_EQ(watch.paths(CallKind::kRename), (std::vector<std::string>{path("a"), path("b")}));
  EXPECT_EQ(watch.calls()[0].to, path("b"));
  EXPECT_FALSE(watch.calls()[1].ok);

  // Stacked the other way, the fault hides the call from the watch.
  WatchEnv under;
  // The first remove is refused above the watch and does not reach it; the second passes through,
  // so the watch counts one.
  FailEnv over(under);
  over.add({.kinds = CallKind::kRemove});
  put("d", "x");
  {
    ScopedEnv use(over);
    EXPECT_FALSE(Env::get().remove(path("d")));
    EXPECT_TRUE(Env::get().remove(path("d")));
  }
  EXPECT_EQ(under.count(CallKind::kRemove), 1);

  int runs = 0;
  WatchEnv once(Env::host(), CallKind::kMakeDir);
  // once() lets the hook run for the first watched call and drops it afterwards, so runs stays at
  // 1.
  once.before(test::once([&] { ++runs; }));
  ScopedEnv use(once);
  EXPECT_TRUE(Env::get().makeDir(path("e")));
  EXPECT_TRUE(Env::get().makeDirs(path("e/f")));
  EXPECT_EQ(runs, 1);
}

// A cache may hold a file open past the wrapper's scope.
TEST_F(FaultEnvTest, AFileKeepsItsFaultsButNotItsWatchAfterTheWrapperIsGone) {
  // Declared before both blocks so that the files outlive the wrappers they were opened through.
  std::unique_ptr<File> full, watched;
  int seen = 0;
  {
    FullDiskEnv disk(Env::host(), 0);
    ScopedEnv use(disk);
    full = Env::get().open(path("full"), OpenMode::kTruncate);
  }
  {
    WatchEnv watch(Env::host(), CallKind::kWrite);
    watch.before([&](const Call&) { ++seen; });
    ScopedEnv use(watch);
    watched = Env::get().open(path("watched"), OpenMode::kTruncate);
  }
  ASSERT_TRUE(full && watched);
  // The full disk's account must live on with the file, since disk itself is gone.
  EXPECT_FALSE(full->write("x", 1));
  EXPECT_TRUE(watched->write("x", 1));
  EXPECT_EQ(seen, 0);
}

// The second write is the kill point. In Kill mode it ends everything, so "cccc" is refused; in
// Fail mode only that write fails. A torn write leaves "bb" in either mode.
TEST_F(FaultEnvTest, AKillPointCanTearItsWriteInHalf) {
  struct Case {
    test::KillEnv::Mode mode;
    test::KillEnv::Write write;
    const char* left;  // of three writes, the second at the kill point
  } cases[] = {
      {test::KillEnv::Mode::Kill, test::KillEnv::Write::kWhole, "aaaa"},
      {test::KillEnv::Mode::Kill, test::KillEnv::Write::kTorn, "aaaabb"},
      {test::KillEnv::Mode::Fail, test::KillEnv::Write::kWhole, "aaaacccc"},
      {test::KillEnv::Mode::Fail, test::KillEnv::Write::kTorn, "aaaabbcccc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    // Made before the KillEnv exists. The open below does not use up a point either: point 2 is
    // the second write.
    put("f", "");
    test::KillEnv env(2, c.mode, c.write);
    ScopedEnv use(env);
    auto g = Env::get().open(path("f"), OpenMode::kReadWrite);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->write("aaaa", 4));
    EXPECT_FALSE(g->write("bbbb", 4));
    EXPECT_EQ(g->write("cccc", 4), c.mode == test::KillEnv::Mode::Fail);
    EXPECT_EQ(get("f"), c.left);
  }
}

// Until a test sets them, time and directory have usable values. An empty iCwd that was set counts
// as an unknown directory and does not fall back to the host's.
TEST_F(FaultEnvTest, AStandInHostKeepsItsClockAndDirectoryAndOnlyNotesSleeps) {
  test::StandInEnv env;
  ScopedEnv use(env);
  EXPECT_NE(Env::get().now(), 0);
  EXPECT_EQ(Env::get().currentDir(), Env::host().currentDir());
  env.iNow = 1767225600;
  env.iCwd = "/srv/fido";
  EXPECT_EQ(Env::get().now(), 1767225600);
  EXPECT_EQ(Env::get().currentDir(), "/srv/fido");
  env.iCwd = "";
  EXPECT_EQ(Env::get().currentDir(), "") << "unknown";
  // Returns without waiting; the request is noted in order, and slept() adds them up: 60000 + 5 =
  // 60005.
  Env::get().sleepMs(60000);
  Env::get().sleepMs(5);
  EXPECT_EQ(env.iSleeps, (std::vector<unsigned>{60000, 5}));
  EXPECT_EQ(env.slept(), 60005u);
}

}  // namespace
}  // namespace qv
