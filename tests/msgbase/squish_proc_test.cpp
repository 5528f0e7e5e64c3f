// Squish bases shared between processes: two writers under the lock, a
// writer killed at random points, and a base another process keeps locked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>

#include "common/watchenv.h"
#include "squish_util.h"

namespace qv {
namespace {

using namespace sqtest;

TEST(SquishProcesses, TwoWritersUnderTheLockKeepEveryMessage) {
  TempDir dir;
  std::string base = dir / "two";
  ASSERT_TRUE(openSquish(base, BaseOpenMode::kCreate));
  const uint32_t kEach = 2000;
  pid_t kids[2];
  for (int w = 0; w < 2; ++w) {
    kids[w] = fork();
    ASSERT_GE(kids[w], 0);
    if (kids[w] == 0) {
      auto a = openSquish(base, BaseOpenMode::kExisting);
      int bad = a ? 0 : 1;
      for (uint32_t i = 0; i < kEach && !bad; ++i) {
        // One message per lock, so that the two writers interleave. A lock
        // wait that runs out while the other writer takes the lock again and
        // again is no loss (the lock is promised within its timeout only to
        // a writer the other one leaves room for): the writer asks again.
        int tries = 0;
        while (!bad && !a->lock())
          if (++tries == 20) bad = 3;
        if (!bad && store(*a, sample((w + 1) * 100000 + i)) == 0) bad = 1;
        a->unlock();
      }
      _exit(bad);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string why;
  EXPECT_TRUE(clean(base, &why)) << why;
  auto a = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_EQ(a->numMessages(), 2 * kEach);
  uint32_t next[2] = {0, 0};
  bool interleaved = false;
  uint32_t lastWriter = 0;
  for (uint32_t n = 1; n <= 2 * kEach; ++n) {
    Read r;
    ASSERT_TRUE(readMessage(*a, n, &r));
    uint32_t key = uint32_t(std::stoul(r.hdr.iFrom + 5));
    uint32_t w = key / 100000 - 1;
    ASSERT_LT(w, 2u);
    // Each writer's messages come in its own order, each one intact.
    ASSERT_EQ(key % 100000, next[w]++);
    ASSERT_TRUE(matches(*a, n, sample(key), a->msgnToUid(n)));
    if (n > 1 && w != lastWriter) interleaved = true;
    lastWriter = w;
  }
  EXPECT_TRUE(interleaved);
}

// The child reports each message whose close returned, as its key and
// unique id, and each message it is about to delete, with kDeleting.
struct Report {
  uint32_t key, uid;
};
constexpr uint32_t kDeleting = 0xFFFFFFFF;

[[noreturn]] void crashWriter(const std::string& base, int fd, uint32_t firstKey, bool holdLock) {
  auto a = openSquish(base, BaseOpenMode::kCreateIfMissing);
  if (!a) _exit(1);
  if (holdLock && !a->lock()) _exit(1);
  for (uint32_t key = firstKey;; ++key) {
    if (key % 3 == 0 && a->numMessages() > 0) {
      // A header rewrite that changes the index hash (the received bit).
      auto h = test::openMessage(*a, MsgOpenMode::kRead, 1 + (key * 104729) % a->numMessages());
      MsgHeader hdr;
      if (!h || test::readCount(*h, &hdr, 0, 0, nullptr, 0, nullptr) < 0) _exit(5);
      hdr.iAttr ^= kAttrReceived;
      if (!h->write(false, &hdr, nullptr, 0, 0, 0, nullptr)) _exit(6);
      continue;
    }
    if (key % 5 == 0 && a->numMessages() > 10) {
      uint32_t n = 1 + (key * 7919) % a->numMessages();
      Report r{kDeleting, a->msgnToUid(n)};
      if (write(fd, &r, sizeof r) != long(sizeof r)) _exit(3);
      if (!a->killMessage(n)) _exit(4);
      continue;
    }
    uint32_t uid = store(*a, sample(key, 50 + key % 3000));
    if (uid == 0) _exit(2);
    Report r{key, uid};
    if (write(fd, &r, sizeof r) != long(sizeof r)) _exit(3);
  }
}

TEST(SquishProcesses, AKilledWriterLosesNoCompletedMessage) {
  TempDir dir;
  std::mt19937 rng(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  uint32_t nextKey = 1;
  int kills = 0, interrupted = 0, rewrites = 0;
  for (int round = 0; round < 4; ++round) {
    std::string base = dir / ("crash" + std::to_string(round));
    std::map<uint32_t, uint32_t> done;  // uid -> key
    for (int i = 0; i < 12; ++i) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      uint32_t firstKey = nextKey;
      nextKey += 1000000;
      pid_t kid = fork();
      ASSERT_GE(kid, 0);
      if (kid == 0) {
        close(fds[0]);
        crashWriter(base, fds[1], firstKey, i % 2 == 0);
      }
      close(fds[1]);
      usleep(useconds_t(200 + rng() % 15000));
      kill(kid, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(kid, &status, 0), kid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
      ++kills;
      Report r;
      while (read(fds[0], &r, sizeof r) == long(sizeof r)) {
        if (r.key == kDeleting)
          done.erase(r.uid);
        else
          done[r.uid] = r.key;
      }
      close(fds[0]);
      if (!Env::get().exists(base + ".sqd")) continue;  // killed before the base was made

      // As the killed writer left it, and once more after taking the lock
      // (which finishes what the writer left half done).
      for (int pass = 0; pass < 2; ++pass) {
        BaseReport report;
        Status s = checkSquishBase(base, &report);
        ASSERT_TRUE(s.isOk()) << "after kill " << kills << ": " << s.message();
        ASSERT_TRUE(report.problems.empty()) << "after kill " << kills << " pass " << pass << ":\n" << joinProblems(report);
        for (const auto& note : report.notes) {
          bool deletion = note.find("deletion") != std::string::npos;
          bool rewrite = note.find("header rewrite") != std::string::npos;
          ASSERT_FALSE(pass == 1 && (deletion || rewrite)) << note;
          interrupted += deletion;
          rewrites += rewrite;
        }
        if (pass == 0) {
          auto b = openSquish(base, BaseOpenMode::kExisting);
          ASSERT_TRUE(b);
          ASSERT_TRUE(b->lock());
          b->unlock();
        }
      }
      auto a = openSquish(base, BaseOpenMode::kExisting);
      ASSERT_TRUE(a) << "after kill " << kills;
      ASSERT_GE(a->numMessages(), done.size());
      for (const auto& [uid, key] : done) {
        uint32_t n = a->uidToMsgn(uid);
        ASSERT_NE(n, 0u) << "message " << uid << " lost after kill " << kills;
        ASSERT_TRUE(matches(*a, n, sample(key, 50 + key % 3000), uid, kAttrReceived)) << "message " << uid;
      }
      // Free frames for the next writer to take, at the head and the tail.
      for (int d = 0; d < 6 && a->numMessages() > 2; ++d) {
        uint32_t n = 1 + rng() % a->numMessages();
        uint32_t uid = a->msgnToUid(n);
        ASSERT_TRUE(a->killMessage(n));
        done.erase(uid);
      }
    }
  }
  EXPECT_GE(kills, 40);
  std::printf("%d kills, %d in the middle of a deletion, %d of a header rewrite\n", kills, interrupted, rewrites);
}

TEST(SquishProcesses, ABaseLockedElsewhereMakesTheAreaUnavailable) {
  TempDir dir;
  std::string base = dir / "busy";
  auto a = openSquish(base, BaseOpenMode::kCreate);
  ASSERT_TRUE(a);
  ASSERT_NE(store(*a, sample(1)), 0u);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    auto b = openSquish(base, BaseOpenMode::kExisting);
    char c = b && b->lock() ? 'y' : 'n';
    (void)!write(fds[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto t0 = std::chrono::steady_clock::now();
  // Waits, then gives up.
  EXPECT_EQ(test::openMessageFailure(*a, MsgOpenMode::kCreate, 0, base), Status::Code::kBusy);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 4.5);
  // From now on every change fails at once (without a single wait for the
  // lock); reading goes on.
  {
    test::WatchEnv watch(Env::host(), test::CallKind::kSleep);
    ScopedEnv use(watch);
    EXPECT_FALSE(a->killMessage(1));
    EXPECT_FALSE(a->setHighWater(1));
    EXPECT_FALSE(a->lock());
    EXPECT_EQ(watch.count(), 0);
  }
  EXPECT_TRUE(matches(*a, 1, sample(1), 1));
  kill(kid, SIGKILL);
  waitpid(kid, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  // Opened anew, the area writes again.
  a = openSquish(base, BaseOpenMode::kExisting);
  EXPECT_NE(store(*a, sample(2)), 0u);
}

}  // namespace
}  // namespace qv
