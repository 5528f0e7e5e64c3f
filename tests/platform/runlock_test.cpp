// The kernel lock that keeps two runs apart.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "dirtest.h"

namespace qv {
namespace {

class RunLockTest : public test::TempDirTest {};

// The lock belongs to the File and not to the process, so a second attempt within the same process
// is refused as well.
TEST_F(RunLockTest, TheRunLockKeepsASecondHolderOut) {
  Env& env = Env::host();
  std::unique_ptr<File> first, second;
  ASSERT_TRUE(env.lockExclusive(path("quorvel.lck"), &first).isOk());
  ASSERT_TRUE(first);
  Status busy = env.lockExclusive(path("quorvel.lck"), &second);
  EXPECT_EQ(busy.code(), Status::Code::kBusy);
  EXPECT_FALSE(second);
  // Dropping the File gives the lock up.
  first.reset();
  EXPECT_TRUE(env.lockExclusive(path("quorvel.lck"), &second).isOk());
  second.reset();

  // A link or a FIFO in its place is not used.
  ASSERT_EQ(symlink(path("elsewhere").c_str(), path("link.lck").c_str()), 0);
  Status linked = env.lockExclusive(path("link.lck"), &second);
  EXPECT_EQ(linked.code(), Status::Code::kIoError);
  EXPECT_NE(linked.message().find("link.lck"), std::string::npos) << linked.message();
  // A link that was followed would have created its target.
  EXPECT_FALSE(env.exists(path("elsewhere")));
  ASSERT_EQ(mkfifo(path("fifo.lck").c_str(), 0600), 0);
  EXPECT_EQ(env.lockExclusive(path("fifo.lck"), &second).code(), Status::Code::kIoError);
  // A directory that does not exist.
  EXPECT_EQ(env.lockExclusive(path("no/such/dir/quorvel.lck"), &second).code(), Status::Code::kIoError);
}

TEST_F(RunLockTest, AKilledHolderLeavesTheLockFree) {
  Env& env = Env::host();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit or by the signal, so it never runs the parent's test teardown, which
  // would go for the same directory.
  if (child == 0) {
    std::unique_ptr<File> held;
    char ok = env.lockExclusive(path("quorvel.lck"), &held).isOk() ? 'y' : 'n';
    // The byte tells the parent that the attempt is over; without it the parent might try the lock
    // first.
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  // With its own writing end closed, the parent's read ends instead of hanging if the child dies
  // early.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y');
  std::unique_ptr<File> mine;
  EXPECT_EQ(env.lockExclusive(path("quorvel.lck"), &mine).code(), Status::Code::kBusy);
  kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped the kernel has closed its files, so the lock must be free.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(env.lockExclusive(path("quorvel.lck"), &mine).isOk());
}

TEST_F(RunLockTest, ALockFileThatMayOnlyBeReadStillLocks) {
  // Permission bits do not hold root back, so the test would prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root may write everywhere";
  Env& env = Env::host();
  put("quorvel.lck", "");
  ASSERT_EQ(chmod(path("quorvel.lck").c_str(), 0444), 0);
  std::unique_ptr<File> a, b;
  EXPECT_TRUE(env.lockExclusive(path("quorvel.lck"), &a).isOk());
  EXPECT_EQ(env.lockExclusive(path("quorvel.lck"), &b).code(), Status::Code::kBusy);
}

}  // namespace
}  // namespace qv
