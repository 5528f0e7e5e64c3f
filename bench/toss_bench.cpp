// TOSS of 20,000 echomail messages: 200 packets of 100 messages (2 KB
// texts, SEEN-BY and PATH lines, MSGID and REPLY lines) for 50 Squish echo
// areas, from one link, each copied to the two other links of its area.
// Timed with squishcache and outboundcache (and, with QV_BENCH_ALL, again
// without them, printed only), each against the same load's I/O floor (reading and deleting the inbound,
// writing the files the toss left, same names and sizes, in 1 MiB writes),
// as five interleaved pairs of which the medians are reported; the ratio is
// given for the whole run and without what a run with an empty inbound
// takes (process, configuration, lock, areas file). Each pair is measured
// twice: on a fair inbound, real copies of the packets written and synced
// before the toss and before its floor (deleting one frees its blocks, as
// deleting what a mailer wrote does), and on the inbound hard-linked, as
// the earlier figures were (deleting drops only a name). Where crashmail is
// installed it tosses the same packets too, copied and synced the same way,
// and the ratio is printed. QV_BENCH_QUORVEL names another quorvel to time
// (an older build, to compare).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runbench.h"
#include "tossload.h"

namespace {

using namespace qvbench;

constexpr TossShape kShape{200, 100, 50};
constexpr int kMessages = kShape.iPackets * kShape.iMessagesPerPacket;
constexpr int kPairs = 5;
// The goals: of the fair floor with the caches on, and of crashmail.
constexpr double kGoalTimesFloor = 1.5;
constexpr double kGoalTimesCrashmail = 6;

TossLoad& load() {
  static TossLoad l("toss", kShape);
  return l;
}

double gCachedMsgsPerSecond = 0;

// The medians of one way of putting the inbound in place.
struct Way {
  std::vector<double> toss, floors, ratios, rawRatios;
  long peakKb = 0;

  double add(const Child& c, double floor, double empty) {
    toss.push_back(c.seconds);
    floors.push_back(floor);
    ratios.push_back((c.seconds - empty) / floor);
    rawRatios.push_back(c.seconds / floor);
    peakKb = std::max(peakKb, c.peakKb);
    return c.seconds;
  }
};

void tossBench(benchmark::State& state, bool caches) {
  TossLoad& l = load();
  if (!l.ok()) {
    state.SkipWithError("qvgen could not make the inbound");
    return;
  }
  // The toss is a run of its own: the process, the configuration, the run
  // lock, the log and the areas file cost it the same with no mail at all.
  // That run is timed in every pair too, and the ratio to the floor is
  // given without it as well as with it.
  Way fair, linked;
  std::vector<double> empties;
  bool complete = true;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      Child e = run({tossQuorvel(), "toss"}, l.freshQuorvel(caches, Inbound::kLinked, false));
      complete = complete && e.status == 0;
      empties.push_back(e.seconds);
      for (Inbound how : {Inbound::kCopied, Inbound::kLinked}) {
        fs::path sys = l.freshQuorvel(caches, how);
        Child c = run({tossQuorvel(), "toss"}, sys);
        complete = complete && c.status == 0 && fs::is_empty(sys / "secin");
        double f = l.floor(filesLeft(sys), how);
        (how == Inbound::kCopied ? fair : linked).add(c, f, e.seconds);
      }
    }
    state.SetIterationTime(median(fair.toss));
  }
  if (!complete) state.SkipWithError("the toss left packets in the inbound");
  const double t = median(fair.toss);
  const double msgs = kMessages / t;
  if (caches) gCachedMsgsPerSecond = msgs;
  state.counters["msgs/s"] = msgs;
  state.counters["MB/s"] = double(l.inbound().bytes()) / 1e6 / t;
  state.counters["peak_MB"] = double(fair.peakKb) / 1024;
  state.counters["floor_s"] = median(fair.floors);
  state.counters["empty_run_s"] = median(empties);
  state.counters["x_floor"] = median(fair.rawRatios);
  state.counters["x_floor_net"] = median(fair.ratios);
  state.counters["linked_x_floor"] = median(linked.rawRatios);
  for (const Way* w : {&fair, &linked}) {
    const double wt = median(w->toss);
    const bool isFair = w == &fair;
    std::printf("toss %s caches, %s inbound: %.0f msgs/s, %.0f MB/s of inbound, peak %.1f MB, %.3f s against a floor "
                "of %.3f s (%.2fx; %.2fx without the %.4f s of a run with an empty inbound)",
                caches ? "with" : "without", isFair ? "copied" : "hard-linked", kMessages / wt,
                double(l.inbound().bytes()) / 1e6 / wt, double(w->peakKb) / 1024, wt, median(w->floors),
                median(w->rawRatios), median(w->ratios), median(empties));
    // The goal is set on the fair floor with the caches on.
    if (caches && isFair)
      std::printf(" [goal %.2fx: %s]", kGoalTimesFloor, median(w->rawRatios) <= kGoalTimesFloor ? "met" : "not met");
    std::printf("\n");
  }
  // The table's line: the fair floor.
  const double ft = median(fair.toss);
  const BenchFigures figures{kMessages / ft, double(l.inbound().bytes()) / 1e6 / ft, double(fair.peakKb) / 1024,
                             median(fair.rawRatios)};
  if (caches)
    printBenchLine("toss", figures, {{GoalKind::kTimesFloorAtMost, kGoalTimesFloor, median(fair.rawRatios)}});
  else
    printBenchLine("toss-without-caches", figures, {});
}

void BM_TossWithCaches(benchmark::State& state) { tossBench(state, true); }
void BM_TossWithoutCaches(benchmark::State& state) { tossBench(state, false); }

void BM_CrashmailSameLoad(benchmark::State& state) {
  TossLoad& l = load();
  const double msgs =
      crashmailBench(state, [&] { return l.freshCrashmail(); }, "TOSS", kMessages, gCachedMsgsPerSecond);
  if (msgs == 0) return;
  const double x = gCachedMsgsPerSecond > 0 ? gCachedMsgsPerSecond / msgs : 0.0;
  std::printf("crashmail, copied inbound: %.0f msgs/s; quorvel with caches is %.1fx as fast [goal %.0fx: %s]\n", msgs,
              x, kGoalTimesCrashmail, x >= kGoalTimesCrashmail ? "met" : "not met");
  printBenchLine("toss-crashmail", {msgs, double(l.inbound().bytes()) / 1e6 * msgs / kMessages, -1, -1},
                 {{GoalKind::kTimesAtLeast, kGoalTimesCrashmail, x, "quorvel-to-crashmail"}});
}

BENCHMARK(BM_TossWithCaches)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
[[maybe_unused]] const bool kWithoutCaches = registerForComparison("BM_TossWithoutCaches", BM_TossWithoutCaches);
BENCHMARK(BM_CrashmailSameLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
