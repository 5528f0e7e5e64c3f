// A *.MSG area of 10,000 messages of 2 KB: appending them, opening the area,
// reading every header in order, deleting every tenth message. The table's
// line gives the appending: messages and MB of message files written per
// second (no goal).
#include <benchmark/benchmark.h>

#include <string>

#include "msgbase/msgapi.h"
#include "msgbench.h"
#include "platform/env.h"
#include "runbench.h"

namespace {

using qvbench::BenchDir;

// Both the loop bound of fill and the count the later checks expect. The deletion loop takes
// kMessages / 10 steps, so it reaches the end of the area only while this is a multiple of ten.
constexpr int kMessages = 10000;

// Made on first use and shared by the benchmarks, which keep apart through subdirectories:
// "append<n>", "full" and "delete<n>".
BenchDir& benchDir() {
  static BenchDir dir("qv-msgdir-bench");
  return dir;
}

qv::MsgHeader header(int i) { return qvbench::benchHeader(i, false); }

const std::string& body() {
  static const std::string text = qvbench::benchText(2048);
  return text;
}

// True only when every message was written and the area then holds exactly kMessages, so dir must
// not already contain messages: leftovers would make the count too high.
bool fill(const std::string& dir) {
  auto area = qvbench::openArea(qv::BaseType::kMsg, dir, qv::BaseOpenMode::kCreateIfMissing, qv::kEchoArea);
  if (!area) return false;
  area->lock();
  const std::string control = "\x01MSGID: 2:240/5 12345678\x01PID: bench";
  for (int i = 0; i < kMessages; ++i) {
    std::unique_ptr<qv::MsgHandle> m;
    qv::MsgHeader h = header(i);
    if (!area->openMessage(qv::MsgOpenMode::kCreate, 0, &m) || !m->write(false, &h, body().data(), body().size(), body().size(), control.size(), control.data()) ||
        !m->close())
      return false;
  }
  area->unlock();
  return area->numMessages() == kMessages;
}

// Constructed by the first call, which BM_MsgAppend makes before its loop; no other benchmark here
// touches it.
qvbench::LineAtExit& line() {
  static qvbench::LineAtExit l("msgdir");
  return l;
}

void BM_MsgAppend(benchmark::State& state) {
  line();
  qv::startup(2);
  int round = 0;
  double seconds = 0, bytes = 0;
  for (auto _ : state) {
    std::string dir = qv::joinPath(benchDir().path(), "append" + std::to_string(round++));
    // The interval covers opening, locking and writing; the directory walk and the removal below
    // fall outside both this clock and the benchmark's own.
    const double t0 = qvbench::now();
    if (!fill(dir)) state.SkipWithError("append failed");
    seconds += qvbench::now() - t0;
    state.PauseTiming();
    for (const auto& e : qvbench::fs::directory_iterator(dir)) bytes += double(e.file_size());
    qv::Env::get().removeTree(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  // MB are decimal: 20,000,000 bytes in 0.5 s give 40, and 10,000 messages in that time 20,000 per
  // second.
  if (seconds > 0)
    line().figures() = {double(state.iterations()) * kMessages / seconds, bytes / 1e6 / seconds, -1, -1};
}
BENCHMARK(BM_MsgAppend)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Filled once, by whichever reading benchmark asks first. Both ask before their timed loop, so the
// filling is not measured, and neither changes the area.
const std::string& fullArea() {
  static std::string dir = [] {
    std::string d = qv::joinPath(benchDir().path(), "full");
    fill(d);
    return d;
  }();
  return dir;
}

void BM_MsgOpen(benchmark::State& state) {
  qv::startup(2);
  const std::string& dir = fullArea();
  for (auto _ : state) {
    // The area is destroyed at the end of each iteration, so closing it is timed too.
    auto area = qvbench::openArea(qv::BaseType::kMsg, dir, qv::BaseOpenMode::kExisting, qv::kEchoArea);
    if (!area || area->numMessages() != kMessages) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(area.get());
  }
}
BENCHMARK(BM_MsgOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MsgReadHeaders(benchmark::State& state) {
  qv::startup(2);
  auto area = qvbench::openArea(qv::BaseType::kMsg, fullArea(), qv::BaseOpenMode::kExisting, qv::kEchoArea);
  if (!area) {
    state.SkipWithError("open failed");
    return;
  }
  area->lock();
  for (auto _ : state) {
    uint32_t n = 0;
    std::unique_ptr<qv::MsgHandle> m;
    // Starts at message 1 by number, then steps with kMsgNext until an open fails. That failure is
    // the normal end, so only the count n tells a full pass from one that stopped early.
    for (qv::Status st = area->openMessage(qv::MsgOpenMode::kRead, 1, &m); st;
         st = area->openMessage(qv::MsgOpenMode::kRead, qv::kMsgNext, &m)) {
      qv::MsgHeader h;
      static_cast<void>(m->read(&h, 0, 0, nullptr, 0, nullptr, nullptr));
      benchmark::DoNotOptimize(h.iAttr);
      ++n;
    }
    if (n != kMessages) state.SkipWithError("read failed");
  }
  area->unlock();
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_MsgReadHeaders)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MsgDeleteEveryTenth(benchmark::State& state) {
  qv::startup(2);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = qv::joinPath(benchDir().path(), "delete" + std::to_string(round++));
    if (!fill(dir)) state.SkipWithError("fill failed");
    auto area = qvbench::openArea(qv::BaseType::kMsg, dir, qv::BaseOpenMode::kExisting, qv::kEchoArea);
    state.ResumeTiming();
    // Message 10k moves down by one with every earlier deletion.
    for (uint32_t k = 1; k <= kMessages / 10; ++k)
      if (!area->killMessage(10 * k - (k - 1))) state.SkipWithError("delete failed");
    state.PauseTiming();
    if (area->numMessages() != kMessages - kMessages / 10) state.SkipWithError("wrong count");
    // Closes the area before its directory is removed; left to the end of the scope, it would
    // close afterwards.
    area.reset();
    qv::Env::get().removeTree(dir);
    state.ResumeTiming();
  }
  // An item here is one deletion, 1,000 per iteration, not a message of the area.
  state.SetItemsProcessed(state.iterations() * (kMessages / 10));
}
BENCHMARK(BM_MsgDeleteEveryTenth)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
