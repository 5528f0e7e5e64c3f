// A Squish base of 100,000 messages of 2 KB: appending them with the lock
// held, opening the base, reading every header in order, deleting every
// tenth message, and appending with one lock per message. The table's line
// gives the locked appending: messages and MB of the base's files written
// per second (no goal).
#include <benchmark/benchmark.h>

#include <string>

#include "msgbase/squish.h"
#include "msgbench.h"
#include "platform/env.h"
#include "runbench.h"

namespace {

using qvbench::BenchDir;

constexpr int kMessages = 100000;

// Made on first use and shared by every benchmark here, so each one needs base names of its own:
// "append0", "unlocked0", "full" and "delete" don't collide.
BenchDir& benchDir() {
  static BenchDir dir("qv-squish-bench");
  return dir;
}

qv::MsgHeader header(int i) { return qvbench::benchHeader(i, true); }

const std::string& body() {
  static const std::string text = qvbench::benchText(2048 - 40);
  return text;
}

const std::string kTail = "SEEN-BY: 240/5 6\r\x01PATH: 240/5\r";
const std::string kControl = "\x01MSGID: 2:240/5 12345678\x01PID: bench";

// One message as a tosser stores it: body, then the SEEN-BY and PATH tail.
bool append(qv::MsgArea& area, int i) {
  std::unique_ptr<qv::MsgHandle> m;
  if (!area.openMessage(qv::MsgOpenMode::kCreate, 0, &m)) return false;
  qv::MsgHeader h = header(i);
  // The text goes in with two writes, and both are given the same total, that of body and tail
  // together. The tail is 30 bytes, so a body of 2008 makes it 2038; control data is not counted
  // in it.
  uint32_t total = uint32_t(body().size() + kTail.size());
  // Control data goes with the first write only; the second appends the tail. The chain stops at
  // the first failure, and close() is part of it so that a failed close counts as a failed append.
  return m->write(false, &h, body().data(), uint32_t(body().size()), total, uint32_t(kControl.size()),
                  kControl.data()) &&
         m->write(true, &h, kTail.data(), uint32_t(kTail.size()), total, 0, nullptr) && m->close();
}

void removeBase(const std::string& base) {
  qv::Env::get().remove(base + ".sqd");
  qv::Env::get().remove(base + ".sqi");
}

// Takes the lock once for the whole loop. The final count must equal the number appended, so base
// has to name a new or empty base: one that already held messages would make this return false.
bool fill(const std::string& base, int count) {
  auto area = qvbench::openArea(qv::BaseType::kSquish, base, qv::BaseOpenMode::kCreateIfMissing);
  if (!area || !area->lock()) return false;
  for (int i = 0; i < count; ++i)
    if (!append(*area, i)) return false;
  area->unlock();
  return int(area->numMessages()) == count;
}

// The base the reading benchmarks share, built once.
const std::string& fullBase() {
  // Runs once per process, on the first call. A failed build leaves an empty name, which is kept
  // and not retried, so callers test for empty() first; that test also gets the building done
  // before their timed loop. The base must stay unchanged, as the readers expect exactly kMessages
  // in it.
  static std::string base = [] {
    std::string b = qv::joinPath(benchDir().path(), "full");
    if (!fill(b, kMessages)) b.clear();
    return b;
  }();
  return base;
}

qvbench::LineAtExit& line() {
  static qvbench::LineAtExit l("squish");
  return l;
}

void BM_SquishAppendLocked(benchmark::State& state) {
  line();
  int round = 0;
  double seconds = 0, bytes = 0;
  for (auto _ : state) {
    std::string base = qv::joinPath(benchDir().path(), "append" + std::to_string(round++));
    // A clock of its own for the printed line: it covers fill() alone, which includes creating,
    // locking and closing the base.
    const double t0 = qvbench::now();
    if (!fill(base, kMessages)) state.SkipWithError("append failed");
    seconds += qvbench::now() - t0;
    state.PauseTiming();
    // Sizes are taken after fill() has returned and its area is gone, and before the files are
    // removed.
    bytes += double(qv::Env::get().fileSize(base + ".sqd") + qv::Env::get().fileSize(base + ".sqi"));
    removeBase(base);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  if (seconds > 0)
    line().figures() = {double(state.iterations()) * kMessages / seconds, bytes / 1e6 / seconds, -1, -1};
}
BENCHMARK(BM_SquishAppendLocked)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SquishAppendUnlocked(benchmark::State& state) {
  const int n = 20000;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string base = qv::joinPath(benchDir().path(), "unlocked" + std::to_string(round++));
    auto area = qvbench::openArea(qv::BaseType::kSquish, base, qv::BaseOpenMode::kCreateIfMissing);
    state.ResumeTiming();
    // No lock() around this loop, unlike in fill(), so each append has to do its own locking.
    // Creating and closing the base stay outside the timing.
    for (int i = 0; i < n; ++i)
      if (!append(*area, i)) state.SkipWithError("append failed");
    state.PauseTiming();
    // The area must go before its files are removed.
    area.reset();
    removeBase(base);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SquishAppendUnlocked)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SquishOpen(benchmark::State& state) {
  if (fullBase().empty()) {
    state.SkipWithError("no base");
    return;
  }
  for (auto _ : state) {
    // The area is destroyed at the end of each pass, so the time covers closing as well as
    // opening.
    auto area = qvbench::openArea(qv::BaseType::kSquish, fullBase(), qv::BaseOpenMode::kExisting);
    if (!area || area->numMessages() != kMessages) state.SkipWithError("open failed");
  }
  state.counters["index_bytes"] = double(kMessages) * 12;
}
BENCHMARK(BM_SquishOpen)->Unit(benchmark::kMillisecond);

void readHeaders(benchmark::State& state, bool locked) {
  if (fullBase().empty()) {
    state.SkipWithError("no base");
    return;
  }
  auto area = qvbench::openArea(qv::BaseType::kSquish, fullBase(), qv::BaseOpenMode::kExisting);
  if (locked) area->lock();
  std::unique_ptr<qv::MsgHandle> m;
  for (auto _ : state) {
    // Message numbers start at 1. The null buffers and zero lengths ask for the header alone, and
    // m is reused for each message.
    for (int n = 1; n <= kMessages; ++n) {
      qv::MsgHeader h;
      if (!area->openMessage(qv::MsgOpenMode::kRead, n, &m) || !m->read(&h, 0, 0, nullptr, 0, nullptr, nullptr))
        state.SkipWithError("read failed");
      benchmark::DoNotOptimize(h.iAttr);
    }
  }
  if (locked) area->unlock();
  state.SetItemsProcessed(state.iterations() * kMessages);
}
void BM_SquishReadHeadersLocked(benchmark::State& state) { readHeaders(state, true); }
void BM_SquishReadHeadersUnlocked(benchmark::State& state) { readHeaders(state, false); }
BENCHMARK(BM_SquishReadHeadersLocked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SquishReadHeadersUnlocked)->Unit(benchmark::kMillisecond);

void BM_SquishDeleteEveryTenth(benchmark::State& state) {
  if (fullBase().empty()) {
    state.SkipWithError("no base");
    return;
  }
  int deleted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string base = qv::joinPath(benchDir().path(), "delete");
    std::string data;
    // Works on a byte copy of the shared base, so the deletes leave the original whole for the
    // other benchmarks.
    for (const char* ext : {".sqd", ".sqi"}) {
      qv::readWholeFile(fullBase() + ext, &data);
      auto f = qv::Env::get().open(base + ext, qv::OpenMode::kTruncate);
      f->write(data.data(), data.size());
    }
    auto area = qvbench::openArea(qv::BaseType::kSquish, base, qv::BaseOpenMode::kExisting);
    area->lock();
    state.ResumeTiming();
    // Every tenth of the original numbering, from the top so that the
    // numbers below stay as they were.
    for (int n = kMessages - (kMessages % 10 == 0 ? 0 : kMessages % 10); n >= 10; n -= 10) {
      // With 100,000 messages n runs 100000, 99990, down to 10, which makes 10,000 deletes.
      if (!area->killMessage(uint32_t(n))) state.SkipWithError("delete failed");
      ++deleted;
    }
    // Unlocking and closing are not timed, only the deletes under the lock.
    state.PauseTiming();
    area->unlock();
    area.reset();
    removeBase(base);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(deleted);
}
BENCHMARK(BM_SquishDeleteEveryTenth)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
