#include "outbound/flowfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "common/address.h"
#include "common/faultenv.h"
#include "common/files.h"
#include "common/killpoints.h"
#include "common/logsink.h"
#include "common/standinenv.h"
#include "common/tempdir.h"
#include "common/watchenv.h"
#include "platform/env.h"

namespace qv {
namespace {

using test::addr;
using test::CallKind;
using test::Fault;

using test::hostFileText;

// What a flow file cannot do: be opened (the disk is full), be written, be
// written but half way, or be closed.
enum class FlowFault { kOpen, kWrite, kPartialWrite, kClose };
test::Fault failing(FlowFault fault) {
  const test::Match flow = [](const test::Call& c) {
    const std::string& p = c.path;
    return p.size() > 3 && p.compare(p.size() - 2, 2, "lo") == 0 && p[p.size() - 4] == '.';
  };
  switch (fault) {
    case FlowFault::kOpen:
      return {.kinds = CallKind::kOpenRead | CallKind::kOpenWrite, .where = flow, .times = Fault::kOnward,
              .error = ENOSPC};
    case FlowFault::kWrite: return {.kinds = CallKind::kWrite, .where = flow, .times = Fault::kOnward};
    case FlowFault::kPartialWrite:
      return {.kinds = CallKind::kWrite, .where = flow, .times = Fault::kOnward, .tear = test::halfWay()};
    case FlowFault::kClose: return {.kinds = CallKind::kClose, .where = flow, .times = Fault::kOnward};
  }
  return {};
}

// A fresh outbound (home zone 2) and log per test.
class FlowFileTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with paths built on an
  // empty directory name.
  void SetUp() override { ASSERT_FALSE(iDir.path().empty()); }
  const std::string& logText() const { return iLog.text(); }
  // rest is appended without a separator, because another zone's directory is a sibling: ".001/x"
  // gives "outb.001/x", "/x" gives "outb/x".
  std::string out(const std::string& rest = "") const { return iDir / "outb" + rest; }

  // Must stay above iNames, whose initialiser uses it; members are initialised in the order they
  // are declared.
  test::TempDir iDir{"qv-outb"};
  OutboundNames iNames{iDir / "outb", 2};
  test::CapturedLog iLog;
};

TEST_F(FlowFileTest, FlavoursPrefixesAndPlaces) {
  test::StandInEnv host;
  host.iCwd = iDir / "files";
  test::WatchEnv env(host, CallKind::kExclusive);
  ScopedEnv scoped(env);
  struct Case {
    const char* address;
    char flavour;
    char prefix;
    const char* path;
    const char* flowFile;  // after the outbound path
    std::string line;
  } cases[] = {
      {"2:240/95", 'N', ' ', "/f/a.zip", "/00f0005f.flo", "/f/a.zip\n"},
      {"2:240/95", 'O', ' ', "/f/b.zip", "/00f0005f.flo", "/f/b.zip\n"},  // same file as N
      {"2:240/95", 'F', '^', "/f/c.zip", "/00f0005f.flo", "^/f/c.zip\n"},
      {"2:240/95", 'C', '^', "/f/d.zip", "/00f0005f.clo", "^/f/d.zip\n"},
      {"2:240/95", 'h', '#', "/f/e.zip", "/00f0005f.hlo", "#/f/e.zip\n"},
      {"2:240/95", 'D', ' ', "/f/../g/f.zip", "/00f0005f.dlo", "/g/f.zip\n"},
      {"2:240/95", 'I', ' ', "rel/g.zip", "/00f0005f.ilo", iDir / "files/rel/g.zip\n"},
      {"2:240/95.7", 'H', ' ', "/f/h.zip", "/00f0005f.pnt/00000007.hlo", "/f/h.zip\n"},
      {"1:105/42", 'N', '^', "/f/i.zip", ".001/0069002a.flo", "^/f/i.zip\n"},
      {"10:1/1.1", 'C', ' ', "/f/j.zip", ".00a/00010001.pnt/00000001.clo", "/f/j.zip\n"},
  };
  for (const Case& c : cases) {
    std::string flow = out(c.flowFile);
    std::string before = Env::host().exists(flow) ? hostFileText(flow) : "";
    EXPECT_EQ(attachFile(iNames, addr(c.address), c.flavour, c.prefix, c.path), AttachOutcome::kAttached) << c.path;
    EXPECT_EQ(hostFileText(flow), before + c.line) << c.path;
    // The flag lay beside the flow file and is gone again.
    EXPECT_FALSE(Env::host().exists(flow.substr(0, flow.size() - 4) + ".bsy")) << c.path;
  }
  EXPECT_EQ(env.count(), 10);
  EXPECT_TRUE(host.iSleeps.empty());
  // A file attached twice is listed twice; flow files only grow.
  EXPECT_EQ(attachFile(iNames, addr("2:240/95"), 'N', ' ', "/f/a.zip"), AttachOutcome::kAttached);
  EXPECT_EQ(hostFileText(out("/00f0005f.flo")), "/f/a.zip\n/f/b.zip\n^/f/c.zip\n/f/a.zip\n");
}

// A line a killed run left half written names no file whole: the next
// line cuts it off rather than join it.
TEST_F(FlowFileTest, ATornLastLineIsCutOffBeforeTheNext) {
  ASSERT_TRUE(Env::host().makeDir(out()));
  struct Case {
    const char* what;
    std::string before, after;
  } cases[] = {
      {"after whole lines", "^/f/a.zip\n^/f/b.z", "^/f/a.zip\n^/f/c.zip\n"},
      {"alone", "^/f/b.z", "^/f/c.zip\n"},
      {"none torn", "^/f/a.zip\n", "^/f/a.zip\n^/f/c.zip\n"},
      {"longer than any path", "^/f/a.zip\n" + std::string(10000, 'x'), "^/f/a.zip\n^/f/c.zip\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string flow = out("/00f0005f.flo");
    ASSERT_TRUE(writeFileAtomically(flow, c.before));
    EXPECT_EQ(attachFile(iNames, addr("2:240/95"), 'F', '^', "/f/c.zip"), AttachOutcome::kAttached);
    EXPECT_EQ(hostFileText(flow), c.after);
  }
  EXPECT_NE(logText().find("A torn line at the end of '" + out("/00f0005f.flo") + "' cut off"), std::string::npos)
      << logText();
}

TEST_F(FlowFileTest, RefusesWhatCannotBeOneLine) {
  const std::string flow = out("/00f0005f.flo");
  const std::string bad[] = {"/f/a\n^/etc/passwd", "/f/a\r", std::string("/f/a\0b", 6)};
  for (const std::string& p : bad) {
    EXPECT_EQ(attachFile(iNames, addr("2:240/95"), 'N', '^', p), AttachOutcome::kFailed);
  }
  EXPECT_FALSE(Env::host().exists(flow));
  std::string log = logText();
  EXPECT_NE(log.find("Unable to attach '/f/a?^/etc/passwd'"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to attach '/f/a?'"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to attach '/f/a?b'"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n^/etc"), std::string::npos) << log;
}

TEST_F(FlowFileTest, EmptyPathAndNoOutbound) {
  EXPECT_EQ(attachFile(iNames, addr("2:240/95"), 'N', ' ', ""), AttachOutcome::kAttached);
  EXPECT_FALSE(Env::host().exists(out()));

  test::StandInEnv host;
  host.iCwd = iDir.path();
  test::WatchEnv env(host, CallKind::kExclusive);
  ScopedEnv scoped(env);
  OutboundNames none("", 2);
  EXPECT_EQ(attachFile(none, addr("2:240/95"), 'N', ' ', "/f/a.zip"), AttachOutcome::kFailed);
  EXPECT_EQ(env.count(), 0);
  EXPECT_TRUE(Env::host().listDir(iDir.path()).empty());
  EXPECT_EQ(logText(), "No outbound configured\n");
}

// The one test that really waits: ten attempts over five seconds. How long
// the waits are is counted, not timed: a busy machine only lengthens them.
TEST_F(FlowFileTest, BusyFlagPresentLeavesTheFlowFileAlone) {
  ASSERT_EQ(attachFile(iNames, addr("2:240/95"), 'N', ' ', "/f/a.zip"), AttachOutcome::kAttached);
  const std::string flag = out("/00f0005f.bsy");
  ASSERT_TRUE(Env::host().createExclusive(flag));
  test::WatchEnv env(Env::host(), CallKind::kSleep | CallKind::kExclusive);
  auto start = std::chrono::steady_clock::now();
  {
    ScopedEnv scoped(env);
    EXPECT_EQ(attachFile(iNames, addr("2:240/95"), 'N', '^', "/f/b.zip"), AttachOutcome::kBusy);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 4.9);
  EXPECT_EQ(env.count(CallKind::kExclusive), 10);
  std::vector<size_t> sleeps;
  for (const test::Call& c : env.calls())
    if (c.kind == CallKind::kSleep) sleeps.push_back(c.size);
  EXPECT_EQ(sleeps, std::vector<size_t>(10, 500));
  EXPECT_EQ(hostFileText(out("/00f0005f.flo")), "/f/a.zip\n");
  EXPECT_TRUE(Env::host().exists(flag));  // never overridden
  EXPECT_NE(logText().find("Unable to lock 2:240/95 (busy flag '" + flag + "')"), std::string::npos);
}

TEST_F(FlowFileTest, BusyFlagAttemptsAndWaits) {
  test::StandInEnv host;
  test::FailEnv fail(host);
  test::WatchEnv env(fail, CallKind::kExclusive | CallKind::kRemove);
  ScopedEnv scoped(env);
  {
    fail.add({.kinds = CallKind::kExclusive, .times = 100, .error = EEXIST});  // another program's flag
    BusyFlag flag(iNames, addr("2:240/95.7"));
    EXPECT_EQ(flag.name(), out("/00f0005f.pnt/00000007.bsy"));
    EXPECT_FALSE(flag.lock());
    EXPECT_FALSE(flag.held());
    EXPECT_EQ(env.count(CallKind::kExclusive), 10);
    EXPECT_EQ(host.iSleeps, std::vector<unsigned>(10, 500));  // the last failure waits too
    EXPECT_TRUE(flag.unlock());                              // not held: nothing deleted
    EXPECT_EQ(env.count(CallKind::kRemove), 0);
  }
  {
    fail.clear();
    fail.add({.kinds = CallKind::kExclusive, .times = 3, .error = EEXIST});  // let go after three attempts
    env.clear();
    host.iSleeps.clear();
    BusyFlag flag(iNames, addr("2:240/95"));
    EXPECT_TRUE(flag.lock());
    EXPECT_TRUE(flag.held());
    EXPECT_EQ(env.count(CallKind::kExclusive), 4);
    EXPECT_EQ(host.iSleeps.size(), 3u);
    EXPECT_TRUE(Env::host().exists(out("/00f0005f.bsy")));
    EXPECT_TRUE(flag.lock());  // already ours
    EXPECT_EQ(env.count(CallKind::kExclusive), 4);
  }
  // Released when the object goes.
  EXPECT_FALSE(Env::host().exists(out("/00f0005f.bsy")));
}

// Only another program's flag is worth waiting for.
TEST_F(FlowFileTest, BusyFlagThatCannotBeMadeFailsAtOnce) {
  const std::string longPart(300, 'o');
  struct Case {
    const char* what;
    std::string outbound;
    std::function<void(const std::string& outbound)> setup;
    int injected;  // an errno for every exclusive creation, 0 for none
    const char* reason;
  } cases[] = {
      {"the outbound is a file", iDir / "file-out",
       [](const std::string& o) { ASSERT_TRUE(writeFileAtomically(o, "x")); }, 0, "Not a directory"},
      {"a directory has the flag's name", iDir / "dir-out",
       [](const std::string& o) { ASSERT_TRUE(Env::host().makeDirs(o + "/00f0005f.bsy")); }, 0, "Is a directory"},
      {"a FIFO has the flag's name", iDir / "fifo-out",
       [](const std::string& o) {
         ASSERT_TRUE(Env::host().makeDirs(o));
         ASSERT_EQ(mkfifo((o + "/00f0005f.bsy").c_str(), 0600), 0);
       },
       0, "Not a regular file"},
      {"a path too long", iDir / longPart, [](const std::string&) {}, 0, "File name too long"},
      {"access denied", iDir / "denied-out", [](const std::string&) {}, EACCES, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup(c.outbound);
    test::StandInEnv host;
    test::FailEnv fail(host);
    if (c.injected) fail.add({.kinds = CallKind::kExclusive, .times = 100, .error = c.injected});
    test::WatchEnv env(fail, CallKind::kExclusive);
    ScopedEnv scoped(env);
    OutboundNames names(c.outbound, 2);
    EXPECT_EQ(attachFile(names, addr("2:240/95"), 'N', ' ', "/f/a.zip"), AttachOutcome::kFailed);
    EXPECT_TRUE(host.iSleeps.empty());
    EXPECT_EQ(env.count(), 1);
    EXPECT_FALSE(Env::host().exists(c.outbound + "/00f0005f.flo"));
    std::string log = logText();
    EXPECT_NE(log.find("Unable to create busy flag '" + c.outbound + "/00f0005f.bsy': " + c.reason + "\n"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(logText().find("Unable to lock"), std::string::npos);
}

TEST_F(FlowFileTest, FlagThatCannotBeDeletedIsTriedOnceMore) {
  const Fault denied{.kinds = CallKind::kRemove, .times = Fault::kOnward};
  test::StandInEnv host;
  test::FailEnv fail(host);
  test::WatchEnv env(fail, CallKind::kRemove);
  ScopedEnv scoped(env);
  const std::string name = out("/00f0005f.bsy");
  {
    BusyFlag flag(iNames, addr("2:240/95"));
    ASSERT_TRUE(flag.lock());
    fail.add(denied);
    EXPECT_FALSE(flag.unlock());
    EXPECT_TRUE(flag.held());
    EXPECT_EQ(env.count(), 1);
  }
  EXPECT_EQ(env.count(), 2);  // once more on destruction, then left
  EXPECT_TRUE(Env::host().exists(name));

  // A flag someone else removed already counts as released.
  fail.clear();
  {
    BusyFlag flag(iNames, addr("2:240/96"));
    ASSERT_TRUE(flag.lock());
    ASSERT_TRUE(Env::host().remove(flag.name()));
    fail.add(denied);
    EXPECT_TRUE(flag.unlock());
    EXPECT_FALSE(flag.held());
  }
}

TEST_F(FlowFileTest, FailedWritesAreFailures) {
  const std::string flow = out("/00f0005f.flo");
  ASSERT_EQ(attachFile(iNames, addr("2:240/95"), 'N', ' ', "/f/first.zip"), AttachOutcome::kAttached);
  test::StandInEnv host;
  test::FailEnv env(host);
  ScopedEnv scoped(env);
  for (auto fault : {FlowFault::kOpen, FlowFault::kWrite, FlowFault::kPartialWrite, FlowFault::kClose}) {
    env.clear();
    env.add(failing(fault));
    EXPECT_EQ(attachFile(iNames, addr("2:240/95"), 'N', '^', "/f/second-file-name.zip"), AttachOutcome::kFailed);
    EXPECT_FALSE(Env::host().exists(out("/00f0005f.bsy")));  // released all the same
    if (fault != FlowFault::kClose) {
      EXPECT_EQ(hostFileText(flow), "/f/first.zip\n");  // no half line left behind
    }
  }
  std::string log = logText();
  size_t count = 0;
  for (size_t at = 0; (at = log.find("Unable to write file '" + flow + "'", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 4u) << log;
}

// The outbound is shared with the mailer's user: a flow file's name that is
// a link, or something else than a regular file, is never written through.
TEST_F(FlowFileTest, NoLinksAndOnlyRegularFlowFiles) {
  ASSERT_TRUE(Env::host().makeDirs(out()));
  const std::string victim = iDir / "victim";
  ASSERT_TRUE(writeFileAtomically(victim, "precious\n"));
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"link to a file", [&](const std::string& n) { ASSERT_EQ(symlink(victim.c_str(), n.c_str()), 0); }},
      {"dangling link", [&](const std::string& n) { ASSERT_EQ(symlink((iDir / "made").c_str(), n.c_str()), 0); }},
      {"FIFO", [](const std::string& n) { ASSERT_EQ(mkfifo(n.c_str(), 0600), 0); }},
      {"directory", [](const std::string& n) { ASSERT_TRUE(Env::host().makeDir(n)); }},
  };
  auto count = [](const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    const std::string flow = out("/00f0005f.flo");
    c.make(flow);
    // Refused at once, without a wait (a FIFO opened for writing without
    // a reader would block for ever).
    test::WatchEnv watch(Env::host(), CallKind::kSleep);
    {
      ScopedEnv scoped(watch);
      EXPECT_EQ(attachFile(iNames, addr("2:240/95"), 'N', '^', "/f/a.zip"), AttachOutcome::kFailed) << c.what;
    }
    EXPECT_EQ(watch.count(), 0) << c.what;
    EXPECT_FALSE(Env::host().exists(out("/00f0005f.bsy"))) << c.what;  // released
    std::string log = logText();
    ++seen;
    EXPECT_EQ(count(log, "Unable to attach '/f/a.zip'\n"), seen) << c.what << log;
    EXPECT_EQ(count(log, "'" + flow + "' is a link or not a regular file\n"), seen) << c.what << log;
    Env::host().removeTree(flow);
  }
  EXPECT_EQ(hostFileText(victim), "precious\n");
  EXPECT_FALSE(Env::host().exists(iDir / "made"));
}

int occurrences(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
  return n;
}

// A flag made by a child that was then killed with SIGKILL, as a PACK
// killed while it held the node: the id of a process that no longer runs.
long flagOfAKilledChild(const OutboundNames& names, const NetAddr& node) {
  pid_t child = fork();
  if (child == 0) {
    BusyFlag flag(names, node);
    if (!flag.lock()) _exit(1);
    raise(SIGKILL);
    _exit(2);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  return static_cast<long>(child);
}

TEST_F(FlowFileTest, AFlagHoldsItsMakersProcessId) {
  BusyFlag flag(iNames, addr("2:240/95"));
  ASSERT_TRUE(flag.lock());
  EXPECT_EQ(hostFileText(flag.name()), std::to_string(getpid()) + "\n");
}

TEST_F(FlowFileTest, TheFlagOfAKilledRunIsTakenOnceItIsOld) {
  const std::string flag = out("/00f0005f.bsy");
  const long pid = flagOfAKilledChild(iNames, addr("2:240/95"));
  ASSERT_EQ(hostFileText(flag), std::to_string(pid) + "\n");
  test::StandInEnv host;
  ScopedEnv scoped(host);
  // Just touched: a mailer elsewhere may be in a session under it.
  host.iNow = Env::host().now() + 60;
  EXPECT_EQ(attachFile(iNames, addr("2:240/95"), 'N', '^', "/f/a.zip"), AttachOutcome::kBusy);
  EXPECT_EQ(host.iSleeps.size(), 10u);
  EXPECT_EQ(hostFileText(flag), std::to_string(pid) + "\n");
  EXPECT_EQ(logText().find("stale"), std::string::npos) << logText();

  host.iNow = Env::host().now() + 6 * 60;
  host.iSleeps.clear();
  EXPECT_EQ(attachFile(iNames, addr("2:240/95"), 'N', '^', "/f/a.zip"), AttachOutcome::kAttached);
  EXPECT_TRUE(host.iSleeps.empty());
  EXPECT_FALSE(Env::host().exists(flag));  // taken, then given back
  EXPECT_EQ(hostFileText(out("/00f0005f.flo")), "^/f/a.zip\n");
  EXPECT_EQ(occurrences(logText(), "Removed stale busy flag '" + flag + "' of process " + std::to_string(pid) +
                                 ", which no longer runs\n"),
            1)
      << logText();
}

// A flag of a process that runs, or of none named, goes only by its age.
TEST_F(FlowFileTest, AFlagOfALiveProcessIsStaleOnlyPastTheLimit) {
  const std::string self = std::to_string(getpid()) + "\n";
  struct Case {
    const char* what;
    std::string content;
    long minutesOld;
    uint32_t limit;
    bool taken;
  } cases[] = {
      {"a live process, young", self, 10, 120, false},
      {"a live process, past the limit", self, 121, 120, true},
      {"a live process, no limit", self, 100000, 0, false},
      {"fresh beats the limit", self, 3, 1, false},
      {"empty, young", "", 10, 120, false},
      {"empty, past the limit", "", 130, 120, true},
      {"no id, no limit", "binkd\n", 130, 0, false},
  };
  const std::string flag = out("/00f0005f.bsy");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Env::host().makeDirs(out()));
    ASSERT_TRUE(Env::host().createExclusive(flag, c.content));
    test::StandInEnv host;
    host.iNow = Env::host().now() + c.minutesOld * 60;
    ScopedEnv scoped(host);
    {
      BusyFlag mine(iNames, addr("2:240/95"), c.limit);
      EXPECT_EQ(mine.lock(), c.taken);
      EXPECT_EQ(host.iSleeps.size(), c.taken ? 0u : 10u);
      if (c.taken) {
        EXPECT_EQ(hostFileText(flag), self);
      }
    }
    EXPECT_EQ(Env::host().exists(flag), !c.taken);
    Env::host().remove(flag);
  }
  EXPECT_EQ(occurrences(logText(), "Removed stale busy flag '" + flag + "', "), 2) << logText();
}

TEST_F(FlowFileTest, AFlowFileMadeForALineThatFailedIsRemoved) {
  test::StandInEnv host;
  test::FailEnv env(host);
  ScopedEnv scoped(env);
  for (auto fault : {FlowFault::kWrite, FlowFault::kPartialWrite, FlowFault::kClose}) {
    env.clear();
    env.add(failing(fault));
    EXPECT_EQ(attachFile(iNames, addr("2:240/95"), 'C', ' ', "/f/a.zip"), AttachOutcome::kFailed);
    EXPECT_FALSE(Env::host().exists(out("/00f0005f.clo"))) << static_cast<int>(fault);
    EXPECT_FALSE(Env::host().exists(out("/00f0005f.bsy")));
  }
}

// A run killed at each change of an attach, its write torn in half there:
// the mailer finds the flow file whole or not at all, never with half a
// line, and what the killed run left is taken away by the next one under
// the node's flag.
TEST_F(FlowFileTest, AKilledAttachLeavesNoHalfLineForTheMailer) {
  const std::string flow = out("/00f0005f.flo");
  const std::string hidden = out("/.00f0005f.flo");
  struct Case {
    const char* what;
    std::string before;  // the flow file before the killed attach; "" for none
    int changes;         // the changes of the whole attach
  } cases[] = {
      {"a new flow file", "", 5},        // flag, hidden file, its line, rename, flag
      {"an existing one", "^/f/first.zip\n", 6},  // flag, hidden copy, its lines, its mode, rename, flag
  };
  for (const Case& c : cases) {
    int changes = 0;
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::string(c.what) + ", killed at change " + std::to_string(at));
      Env::host().removeTree(out());
      ASSERT_TRUE(Env::host().makeDirs(out()));
      if (!c.before.empty()) {
        ASSERT_TRUE(writeFileAtomically(flow, c.before));
      }
      bool killed = false;
      {
        test::KillEnv env(at, test::KillEnv::Mode::Kill, test::KillEnv::Write::kTorn);
        ScopedEnv scoped(env);
        attachFile(iNames, addr("2:240/95"), 'F', '^', "/f/second-file-name.zip");
        killed = env.killed();
        changes = env.changes();
      }
      const std::string whole = c.before + "^/f/second-file-name.zip\n";
      const std::string left = Env::host().exists(flow) ? hostFileText(flow) : "";
      // What the mailer reads at once.
      EXPECT_TRUE(left == c.before || left == whole) << left;
      // The next run, once the killed run's flag is stale, takes the node
      // and tidies its flow files.
      Env::host().remove(out("/00f0005f.bsy"));
      tidyFlowFiles(iNames, addr("2:240/95"));
      EXPECT_FALSE(Env::host().exists(hidden));
      const std::string tidied = Env::host().exists(flow) ? hostFileText(flow) : "";
      EXPECT_TRUE(tidied == c.before || tidied == whole) << tidied;
      ASSERT_EQ(attachFile(iNames, addr("2:240/95"), 'F', '^', "/f/third.zip"), AttachOutcome::kAttached);
      EXPECT_EQ(hostFileText(flow), tidied + "^/f/third.zip\n");
      if (!killed) break;
    }
    EXPECT_EQ(changes, c.changes) << c.what;
  }
  EXPECT_NE(logText().find("Unfinished flow file '" + hidden + "' of an interrupted run removed"), std::string::npos)
      << logText();
}

// A flow file made meanwhile by someone else (a mailer's poll) is appended
// to, not replaced; a hidden name that another user made a link is never
// written through.
TEST_F(FlowFileTest, ANewFlowFileTakesItsPlaceOnlyWhenItIsFree) {
  ASSERT_TRUE(Env::host().makeDirs(out()));
  const std::string flow = out("/00f0005f.dlo");
  const std::string hidden = out("/.00f0005f.dlo");
  {
    test::StandInEnv host;
    test::WatchEnv env(host, CallKind::kRename);
    bool polled = false;
    env.before([&](const test::Call& c) {
      if (c.path == hidden && !polled) {
        polled = true;
        ASSERT_TRUE(Env::host().createExclusive(flow, "/f/poll.req\n").isOk());
      }
    });
    ScopedEnv scoped(env);
    EXPECT_EQ(attachFile(iNames, addr("2:240/95"), 'D', '^', "/f/a.zip"), AttachOutcome::kAttached);
  }
  EXPECT_EQ(hostFileText(flow), "/f/poll.req\n^/f/a.zip\n");
  EXPECT_FALSE(Env::host().exists(hidden));

  ASSERT_TRUE(Env::host().remove(flow));
  const std::string victim = iDir / "victim";
  ASSERT_TRUE(writeFileAtomically(victim, "precious\n"));
  ASSERT_EQ(symlink(victim.c_str(), hidden.c_str()), 0);
  EXPECT_EQ(attachFile(iNames, addr("2:240/95"), 'D', '^', "/f/b.zip"), AttachOutcome::kAttached);
  EXPECT_EQ(hostFileText(flow), "^/f/b.zip\n");
  EXPECT_EQ(hostFileText(victim), "precious\n");
  EXPECT_FALSE(Env::host().exists(hidden));
}

}  // namespace
}  // namespace qv
