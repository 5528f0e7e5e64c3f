// ROUTE of 10,000 local netmails in a Squish NETMAIL: a quarter KillSent, a
// tenth file attaches to 20 nodes, the rest through 500 route entries of 50
// links. Once in a NETMAIL of just these 10,000, once in one of 100,000
// whose other 90,000 carry Sent; and a second ROUTE of the routed area,
// which reads headers only. Each figure is the median of three runs of the
// built quorvel, each on a fresh copy of the base, with outboundcache (and,
// with QV_BENCH_ALL, the first once more without it and once in *.MSG
// form, printed only). Goals: under 0.3 s for the first, at most 0.3 s
// more for the second, under 50 ms for a second ROUTE of 100,000.
//
// With QV_BENCH_BASELINE naming another quorvel (an older build), each run
// is paired with one of that program on the same fresh copy, old and new
// in turn, and the medians of both are printed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"
#include "msgbase/msgheader.h"
#include "runbench.h"

namespace {

using namespace qvbench;

constexpr int kWaiting = 10000;
constexpr int kRuns = 3;
constexpr int kLinks = 50;
constexpr int kEntriesPerLink = 10;
constexpr int kAttachNodes = 20;

// Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "f" + string.
std::string attachName(int node) {
  std::string name = "f";
  name += std::to_string(node);
  name += ".zip";
  return name;
}

// The quorvel a run is compared with, or empty.
std::string baseline() {
  const char* b = std::getenv("QV_BENCH_BASELINE");
  return b ? b : "";
}

// The goal of the NETMAIL of 100,000: at most this much above the first.
constexpr double kGoalAboveFirst = 0.3;

// The median of the first ROUTE of 10,000 alone, once measured: the
// NETMAIL of 100,000 is measured against it.
double gFirstSeconds = -1;

// A system at 2:240/1 whose 50 links carry 10 nets each.
class RouteSystem {
 public:
  RouteSystem(int sent, bool cache, qv::BaseType type) : iType(type) {
    iDir = scratchPath("qv-route-bench-" + std::to_string(getpid()));
    fs::remove_all(iDir);
    fs::create_directories(iDir);
    std::string cfg = "Address 2:240/1\noutbound out\nloglevel 1\nNETAREA NETMAIL netmail";
    cfg += type == qv::BaseType::kSquish ? " -$\n" : "\n";
    if (cache) cfg += "outboundcache\n";
    for (int l = 0; l < kLinks; ++l) {
      cfg += "Route F 2:250/" + std::to_string(l + 1);
      for (int e = 0; e < kEntriesPerLink; ++e) cfg += " 2:" + std::to_string(300 + l * kEntriesPerLink + e) + "/*";
      cfg += "\n";
    }
    writeText(iDir / "QUORVEL.CFG", cfg);
    fs::create_directories(iDir / "files");
    for (int n = 0; n < kAttachNodes; ++n) writeText(iDir / "files" / attachName(n), "data");
    fill(sent);
    for (const fs::path& p : baseFiles()) fs::copy(p, orig(p), fs::copy_options::recursive);
  }
  ~RouteSystem() {
    std::error_code ec;
    fs::remove_all(iDir, ec);
  }

  // The base as built, an empty outbound.
  void reset() {
    std::error_code ec;
    fs::remove_all(iDir / "out", ec);
    fs::remove_all(iDir / "out.sq", ec);
    fs::remove(iDir / "netmail.qvdel", ec);
    fs::remove(iDir / "QUORVEL.LOG", ec);
    fs::create_directories(iDir / "out.sq");
    for (const fs::path& p : baseFiles()) {
      fs::remove_all(p, ec);
      fs::copy(orig(p), p, fs::copy_options::recursive);
    }
  }
  Child route(const std::string& program) { return run({program, "route"}, iDir); }

 private:
  std::vector<fs::path> baseFiles() const {
    if (iType == qv::BaseType::kMsg) return {iDir / "netmail"};
    return {iDir / "netmail.sqd", iDir / "netmail.sqi"};
  }
  static fs::path orig(const fs::path& p) { return p.string() + ".orig"; }

  // sent netmails already sent, then the 10,000 that wait.
  void fill(int sent) {
    qv::startup(2);
    std::unique_ptr<qv::MsgArea> base;
    if (!qv::openBase(iDir / "netmail", qv::BaseOpenMode::kCreate, iType, 0, &base)) return;
    base->lock();
    const std::string text(600, 'x');
    for (int i = 0; i < sent + kWaiting; ++i) {
      qv::MsgHeader h;
      h.setFrom("Joe Local");
      h.setTo("Sysop");
      h.iOrig = qv::RawAddr{2, 240, 1, 0};
      const int w = i - sent;
      h.iAttr = qv::kAttrLocal | (w < 0 ? uint32_t(qv::kAttrSent) : 0u);
      if (w >= 0 && w % 4 == 0) h.iAttr |= qv::kAttrKillSent;
      if (w >= 0 && w % 10 == 1) {
        const int node = (w / 10) % kAttachNodes;
        h.iAttr |= qv::kAttrFileAttached;
        h.setSubject((iDir / "files" / attachName(node)).c_str());
        h.iDest = qv::RawAddr{2, 260, uint16_t(node + 1), 0};
      } else {
        h.setSubject("Hello");
        const int entry = (w < 0 ? i : w) % (kLinks * kEntriesPerLink);
        h.iDest = qv::RawAddr{2, uint16_t(300 + entry), uint16_t(1 + (i % 50)), 0};
      }
      std::unique_ptr<qv::MsgHandle> m;
      if (!base->openMessage(qv::MsgOpenMode::kCreate, 0, &m)) break;
      m->write(false, &h, text.data(), uint32_t(text.size()), uint32_t(text.size()), 0, nullptr);
      m->close();
    }
    base->unlock();
    base->close();
    qv::shutdown();
  }

  qv::BaseType iType;
  fs::path iDir;
};

// One program's runs: the first ROUTE of each fresh copy, the second.
struct Runs {
  std::vector<double> first, again;
  long peak = 0;
  bool failed = false;
  void add(RouteSystem& sys, const std::string& program) {
    sys.reset();
    Child c = sys.route(program);
    failed = failed || c.status != 0;
    first.push_back(c.seconds);
    peak = std::max(peak, c.peakKb);
    again.push_back(sys.route(program).seconds);
  }
};

void routeBench(benchmark::State& state, int sent, bool cache, qv::BaseType type = qv::BaseType::kSquish) {
  RouteSystem sys(sent, cache, type);
  const std::string old = baseline();
  Runs now, before;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      now.add(sys, bin("quorvel"));
      if (!old.empty()) before.add(sys, old);
    }
    state.SetIterationTime(median(now.first));
  }
  if (now.failed) state.SkipWithError("quorvel route failed");
  state.counters["route_s"] = median(now.first);
  state.counters["second_route_s"] = median(now.again);
  state.counters["peak_MB"] = double(now.peak) / 1024.0;
  const char* form = type == qv::BaseType::kMsg ? " (*.MSG)" : "";
  std::printf("ROUTE of %d waiting in %d%s%s: %.3f s (goal %s), second ROUTE %.3f s (goal under 0.050 s for 100,000),"
              " peak %.1f MB\n",
              kWaiting, kWaiting + sent, form, cache ? "" : " without outboundcache", median(now.first),
              sent ? "at most 0.3 s above the first" : "under 0.3 s", median(now.again), double(now.peak) / 1024.0);
  std::string name = sent ? "route-in-100k" : "route";
  if (!cache) name += "-without-cache";
  if (type == qv::BaseType::kMsg) name += "-msg";
  const double peakMb = double(now.peak) / 1024.0;
  const bool goals = cache && type == qv::BaseType::kSquish;
  if (goals && !sent) gFirstSeconds = median(now.first);
  if (sent && gFirstSeconds >= 0)
    printBenchLine(name, {kWaiting / median(now.first), -1, peakMb, -1},
                   {{GoalKind::kSecondsAtMost, kGoalAboveFirst, median(now.first) - gFirstSeconds, "above-first"},
                    {GoalKind::kSecondsAtMost, 0.050, median(now.again), "second-route"}});
  else if (sent)
    printBenchLine(name, {kWaiting / median(now.first), -1, peakMb, -1},
                   {{GoalKind::kSecondsAtMost, 0.050, median(now.again), "second-route"}});
  else if (goals)
    printBenchLine(name, {kWaiting / median(now.first), -1, peakMb, -1},
                   {{GoalKind::kSecondsAtMost, 0.3, median(now.first)}});
  else
    printBenchLine(name, {kWaiting / median(now.first), -1, peakMb, -1}, {});
  if (!old.empty())
    std::printf("  the baseline, run in turn with it: %.3f s, second ROUTE %.3f s, peak %.1f MB\n",
                median(before.first), median(before.again), double(before.peak) / 1024.0);
}

void BM_Route10k(benchmark::State& state) { routeBench(state, 0, true); }
void BM_Route10kIn100k(benchmark::State& state) { routeBench(state, 90000, true); }
void BM_Route10kWithoutCache(benchmark::State& state) { routeBench(state, 0, false); }
void BM_Route10kMsg(benchmark::State& state) { routeBench(state, 0, true, qv::BaseType::kMsg); }

BENCHMARK(BM_Route10k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Route10kIn100k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
[[maybe_unused]] const bool kWithoutCache = registerForComparison("BM_Route10kWithoutCache", BM_Route10kWithoutCache);
[[maybe_unused]] const bool kMsgForm = registerForComparison("BM_Route10kMsg", BM_Route10kMsg);

}  // namespace
