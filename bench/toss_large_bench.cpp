// The large loads of TOSS, with squishcache and outboundcache, each run on
// the toss benchmark's fair inbound (real copies, written and synced) and
// against its floor (tossload.h); too slow for every `make bench`, they are
// `make bench-large`.
//
// 200,000 messages: 2,000 packets of the toss benchmark's shape for its
// 50 areas, tossed in turn with the 20,000 of that benchmark, three of
// each. Goals: linear in time, the cost per message at most 1.3x that of
// the 20,000 (the bound the link benchmark sets for its large area), and
// memory flat, the peak under 64 MB beyond the indexes of the bases the
// toss holds open (the .sqi files it left).
//
// 2,000 areas: the 20,000 messages of 200 packets for 2,000 areas, each
// area's base created by the toss. Its floor makes its creates and
// deletes in the order the toss made them, as strace saw one toss of the
// load (untimed): each inbound packet read before its delete, each file
// written whole where it was created. Goal: within 2.5x of that floor,
// median of three.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runbench.h"
#include "tossload.h"

namespace {

using namespace qvbench;

constexpr TossShape kSmall{200, 100, 50};
constexpr TossShape kLarge{2000, 100, 50};
constexpr TossShape kManyAreas{200, 100, 2000};
constexpr int kRuns = 3;

// The goals.
constexpr double kGoalPerMessage = 1.3;
constexpr double kGoalPeakBeyondIndexes = 64;
constexpr double kGoalManyAreasTimesFloor = 2.5;

const char* goal(bool met) { return met ? "met" : "NOT MET"; }

// The bytes of the indexes of the bases a toss left in sys.
uint64_t indexBytes(const fs::path& sys) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(sys / "msg"))
    if (e.is_regular_file() && e.path().extension() == ".sqi") n += e.file_size();
  return n;
}

// The medians of the runs of one load.
struct Runs {
  std::vector<double> toss, floors, ratios;
  long peakKb = 0;
  uint64_t indexes = 0;
  bool complete = true;

  // One toss of a fresh copy of the load, and its floor (in the steps'
  // order where given).
  void add(const TossLoad& l, const std::vector<TossStep>& steps = {}) {
    fs::path sys = l.freshQuorvel(true, Inbound::kCopied);
    Child c = run({tossQuorvel(), "toss"}, sys);
    complete = complete && c.status == 0 && fs::is_empty(sys / "secin");
    if (c.peakKb > peakKb) {
      peakKb = c.peakKb;
      indexes = indexBytes(sys);
    }
    const double f = l.floor(filesLeft(sys), Inbound::kCopied, steps);
    fs::remove_all(sys);
    toss.push_back(c.seconds);
    floors.push_back(f);
    ratios.push_back(c.seconds / f);
  }
  double seconds() const { return median(toss); }
  double peakMb() const { return double(peakKb) / 1024; }
};

void BM_Toss200k(benchmark::State& state) {
  TossLoad small("toss-small", kSmall);
  TossLoad large("toss-large", kLarge);
  if (!small.ok() || !large.ok()) {
    state.SkipWithError("qvgen could not make the inbound");
    return;
  }
  Runs s, l;
  for (auto _ : state) {
    for (int r = 0; r < kRuns; ++r) {
      s.add(small);
      l.add(large);
    }
    state.SetIterationTime(l.seconds());
  }
  if (!s.complete || !l.complete) state.SkipWithError("a toss failed or left packets in the inbound");
  const double perMessage = (l.seconds() / kLarge.messages()) / (s.seconds() / kSmall.messages());
  const double beyond = l.peakMb() - double(l.indexes) / (1 << 20);
  state.counters["s"] = l.seconds();
  state.counters["x_per_message"] = perMessage;
  state.counters["peak_MB"] = l.peakMb();
  std::printf("toss of %d messages: %.3f s against a floor of %.3f s (%.2fx), %.2fx the cost per message of %d "
              "(%.3f s; goal at most %.1fx: %s)\n",
              kLarge.messages(), l.seconds(), median(l.floors), median(l.ratios), perMessage, kSmall.messages(),
              s.seconds(), kGoalPerMessage, goal(perMessage <= kGoalPerMessage));
  std::printf("  peak %.1f MB, %.1f MB beyond the %.1f MB of the open bases' indexes (goal under %.0f MB: %s); "
              "%.1f MB for %d messages\n",
              l.peakMb(), beyond, double(l.indexes) / (1 << 20), kGoalPeakBeyondIndexes,
              goal(beyond < kGoalPeakBeyondIndexes), s.peakMb(), kSmall.messages());
  printBenchLine("toss-200k",
                 {kLarge.messages() / l.seconds(), double(large.inbound().bytes()) / 1e6 / l.seconds(), l.peakMb(),
                  median(l.ratios)},
                 {{GoalKind::kTimesAtMost, kGoalPerMessage, perMessage, "per-message"},
                  {GoalKind::kPeakMbAtMost, kGoalPeakBeyondIndexes, beyond, "beyond-indexes"}});
}

void BM_Toss2000Areas(benchmark::State& state) {
  TossLoad l("toss-areas", kManyAreas);
  if (!l.ok()) {
    state.SkipWithError("qvgen could not make the inbound");
    return;
  }
  // The order of the toss's creates and deletes, from one traced toss.
  Child traced;
  const std::vector<TossStep> steps = traceToss(tossQuorvel(), l.freshQuorvel(true, Inbound::kCopied), &traced);
  const bool ordered = !steps.empty() && traced.status == 0;
  Runs r;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) r.add(l, steps);
    state.SetIterationTime(r.seconds());
  }
  if (!r.complete) state.SkipWithError("a toss failed or left packets in the inbound");
  const double x = median(r.ratios);
  state.counters["s"] = r.seconds();
  state.counters["x_floor"] = x;
  state.counters["peak_MB"] = r.peakMb();
  size_t creates = 0;
  for (const TossStep& s : steps) creates += s.iCreate;
  std::printf("toss of %d messages for %d areas: %.3f s against a floor of %.3f s (%.2fx; goal %.1fx: %s), peak "
              "%.1f MB; the floor %s\n",
              kManyAreas.messages(), kManyAreas.iAreas, r.seconds(), median(r.floors), x, kGoalManyAreasTimesFloor,
              goal(x <= kGoalManyAreasTimesFloor), r.peakMb(),
              ordered ? ("in the toss's order (" + std::to_string(creates) + " creates, " +
                         std::to_string(steps.size() - creates) + " deletes)")
                            .c_str()
                      : "in name order (no strace: the inbound first)");
  printBenchLine("toss-2000-areas",
                 {kManyAreas.messages() / r.seconds(), double(l.inbound().bytes()) / 1e6 / r.seconds(), r.peakMb(),
                  x},
                 {{GoalKind::kTimesFloorAtMost, kGoalManyAreasTimesFloor, x}});
}

BENCHMARK(BM_Toss200k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Toss2000Areas)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
