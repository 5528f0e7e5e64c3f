// SCAN of 20,000 local messages (2 KB texts with a tear line, an Origin
// line and a MSGID) in 50 Squish echo areas with three links each, one of
// them a point, written through the library. Timed with outboundcache and
// without it, against the same load's I/O floor (reading the areas' files
// once, writing the packets SCAN left, same names and sizes, in 1 MiB
// writes, and one 238-byte write per message header), as five interleaved
// pairs of which the medians are reported. A second SCAN of the same areas
// follows each timed one: it must find nothing, write no base and cost
// little. Peak memory is given for this load and for one of a quarter of
// the messages. Where crashmail is installed it scans the same messages in
// *.MSG form, and the ratio is printed.
//
// With QV_BENCH_BASELINE naming another quorvel (an older build), every
// timed SCAN is followed by one of that program on a fresh copy of the same
// load, and the medians of both are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"
#include "msgbase/msgheader.h"
#include "msgbench.h"
#include "runbench.h"

namespace {

using namespace qvbench;

constexpr int kAreas = 50;
constexpr int kMessages = 20000;
constexpr int kPairs = 5;
constexpr size_t kTextSize = 2000;

// The goals.
constexpr double kGoalMsgsPerSecond = 100000;
constexpr double kGoalTimesFloor = 3;
constexpr double kGoalPeakMb = 32;
constexpr double kGoalSecondScanShare = 0.05;


// Areas written once in each form; a system copied from them for every run.
class ScanLoad {
 public:
  explicit ScanLoad(int messages) : iMessages(messages) {
    iRoot = scratchPath("qv-scan-bench-" + std::to_string(getpid()) + "-" + std::to_string(messages));
    fs::remove_all(iRoot);
    iOk = build(qv::BaseType::kSquish, iRoot / "squish") && build(qv::BaseType::kMsg, iRoot / "msg");
  }
  ~ScanLoad() { fs::remove_all(iRoot); }
  ScanLoad(const ScanLoad&) = delete;
  ScanLoad& operator=(const ScanLoad&) = delete;

  bool ok() const { return iOk; }
  int messages() const { return iMessages; }

  fs::path freshQuorvel(bool cache) {
    fs::path sys = iRoot / "sys";
    fs::remove_all(sys);
    fs::create_directories(sys / "out.sq");
    fs::create_directories(sys / "out");
    fs::copy(iRoot / "squish", sys / "msg", fs::copy_options::recursive);
    std::string cfg =
        "Address 2:240/1\noutbound out\nloglevel 1\nNETAREA NETMAIL msg/netmail -$\n"
        "Node 2:240/5\nNode 2:240/7\nNode 2:241/10.3\n";
    if (cache) cfg += "outboundcache\n";
    writeText(sys / "QUORVEL.CFG", cfg);
    std::string areas;
    for (int i = 0; i < kAreas; ++i)
      areas += "ECHOAREA " + areaTag(i) + " " + numbered("msg/a", i) + " -$ 2:240/5 7 2:241/10.3\n";
    writeText(sys / "areas.cfg", areas);
    return sys;
  }

  fs::path freshCrashmail() {
    fs::path sys = iRoot / "cm";
    fs::remove_all(sys);
    for (const char* d : {"in", "out", "tmp", "pkt"}) fs::create_directories(sys / d);
    fs::copy(iRoot / "msg", sys / "msg", fs::copy_options::recursive);
    std::string cfg = crashmailSettings(sys);
    cfg += "NODE 2:240/5.0 \"\" \"\"\nNODE 2:240/7.0 \"\" \"\"\nNODE 2:241/10.3 \"\" \"\"\n"
           "NETMAIL \"NETMAIL\" 2:240/1.0 MSG " + quoted(sys / "msg/net") + "\n";
    for (int i = 0; i < kAreas; ++i)
      cfg += "AREA \"" + areaTag(i) + "\" 2:240/1.0 MSG " + quoted(sys / numbered("msg/a", i)) +
             "\nEXPORT 2:240/5.0 2:240/7.0 2:241/10.3\n";
    fs::create_directories(sys / "msg/net");
    writeText(sys / "cm.prefs", cfg);
    return sys;
  }

  // Reads the areas' files once, writes the packets SCAN left in 1 MiB
  // writes and one header's bytes per message: what any exporter of this
  // load must do.
  double floor(const fs::path& scanned) {
    std::vector<fs::path> inputs;
    for (const auto& e : fs::recursive_directory_iterator(iRoot / "squish"))
      if (e.is_regular_file()) inputs.push_back(e.path());
    std::vector<std::pair<fs::path, uint64_t>> packets;
    for (const auto& e : fs::directory_iterator(scanned / "out.sq"))
      if (e.is_regular_file()) packets.emplace_back(e.path().filename(), e.file_size());
    fs::path dir = iRoot / "floor";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path headers = dir / "headers";
    writeText(headers, std::string(size_t(iMessages) * 300, 'x'));
    double t0 = now();
    readFiles(inputs);
    writeFiles(dir, packets);
    int fd = open(headers.c_str(), O_WRONLY);
    char header[238] = {};
    for (int i = 0; i < iMessages; ++i) {
      if (pwrite(fd, header, sizeof header, off_t(i) * 300) != ssize_t(sizeof header)) break;
    }
    close(fd);
    double t = now() - t0;
    fs::remove_all(dir);
    return t;
  }

 private:
  bool build(qv::BaseType type, const fs::path& dir) {
    fs::create_directories(dir);
    int serial = 0;
    for (int i = 0; i < kAreas; ++i) {
      std::unique_ptr<qv::MsgArea> base;
      const std::string path = (dir / numbered("a", i)).string();
      if (!qv::openBase(path, qv::BaseOpenMode::kCreateIfMissing, type, qv::kEchoArea, &base)) return false;
      if (!base->lock()) return false;
      writeLocalPosts(*base, i, iMessages / kAreas, &serial, kTextSize, "Message");
      base->unlock();
      base->close();
    }
    return true;
  }

  int iMessages;
  fs::path iRoot;
  bool iOk = false;
};

ScanLoad& load() {
  static ScanLoad l(kMessages);
  return l;
}

// Size and change time of every base file: a SCAN that finds nothing new
// changes none of them.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> baseFiles(const fs::path& sys) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(sys / "msg"))
    if (e.is_regular_file()) out[e.path().string()] = {e.file_size(), e.last_write_time()};
  return out;
}

uint64_t workBytes(const fs::path& sys) {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(sys / "out.sq"))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

double gCachedMsgsPerSecond = 0;

// The quorvel a run is compared with, or empty.
std::string baseline() {
  const char* b = std::getenv("QV_BENCH_BASELINE");
  return b ? b : "";
}

void scanBench(benchmark::State& state, bool cache) {
  ScanLoad& l = load();
  if (!l.ok()) {
    state.SkipWithError("the areas could not be written");
    return;
  }
  std::vector<double> scans, floors, ratios, seconds, secondTimes, oldScans, oldSeconds;
  const std::string old = baseline();
  long peakKb = 0;
  bool complete = true, untouched = true;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      fs::path sys = l.freshQuorvel(cache);
      Child c = run({bin("quorvel"), "scan"}, sys);
      complete = complete && c.status == 0 && workBytes(sys) > uint64_t(l.messages()) * 3 * kTextSize;
      peakKb = std::max(peakKb, c.peakKb);
      const auto before = baseFiles(sys);
      const uint64_t sent = workBytes(sys);
      Child again = run({bin("quorvel"), "scan"}, sys);
      untouched = untouched && again.status == 0 && baseFiles(sys) == before && workBytes(sys) == sent;
      double f = l.floor(sys);
      scans.push_back(c.seconds);
      floors.push_back(f);
      ratios.push_back(c.seconds / f);
      seconds.push_back(again.seconds / c.seconds);
      secondTimes.push_back(again.seconds);
      if (old.empty()) continue;
      fs::path other = l.freshQuorvel(cache);
      Child o = run({old, "scan"}, other);
      Child oAgain = run({old, "scan"}, other);
      oldScans.push_back(o.seconds);
      oldSeconds.push_back(oAgain.seconds / o.seconds);
    }
    state.SetIterationTime(median(scans));
  }
  if (!complete) state.SkipWithError("the scan did not write every copy");
  const double t = median(scans);
  const double msgs = l.messages() / t;
  if (cache) gCachedMsgsPerSecond = msgs;
  state.counters["msgs/s"] = msgs;
  state.counters["peak_MB"] = double(peakKb) / 1024;
  state.counters["floor_s"] = median(floors);
  state.counters["x_floor"] = median(ratios);
  state.counters["second_share"] = median(seconds);
  auto goal = [](bool met) { return met ? "met" : "NOT MET"; };
  if (!old.empty())
    std::printf("the baseline %s outboundcache, run in turn with it: %.0f msgs/s, %.3f s; a second scan %.1f%% of "
                "the first\n",
                cache ? "with" : "without", l.messages() / median(oldScans), median(oldScans),
                100 * median(oldSeconds));
  if (!cache) {
    // Every copy opens and closes its packet: for comparison only.
    std::printf("scan without outboundcache: %.0f msgs/s, %.3f s against a floor of %.3f s (%.2fx), peak %.1f MB; "
                "a second scan %.1f%% of the first\n",
                msgs, t, median(floors), median(ratios), double(peakKb) / 1024, 100 * median(seconds));
    printBenchLine("scan-without-cache", {msgs, -1, double(peakKb) / 1024, median(ratios)}, {});
    return;
  }
  std::printf("scan with outboundcache: %.0f msgs/s (goal %.0f: %s), %.3f s against a floor of %.3f s (%.2fx; goal "
              "%.0fx: %s), peak %.1f MB (goal under %.0f MB: %s)\n",
              msgs, kGoalMsgsPerSecond, goal(msgs >= kGoalMsgsPerSecond), t, median(floors), median(ratios),
              kGoalTimesFloor, goal(median(ratios) <= kGoalTimesFloor), double(peakKb) / 1024, kGoalPeakMb,
              goal(double(peakKb) / 1024 < kGoalPeakMb));
  std::printf("  a second scan: %.1f%% of the first, %.1f ms (goal under %.0f%%: %s); bases and work directory "
              "unchanged: %s\n",
              100 * median(seconds), 1000 * median(secondTimes), 100 * kGoalSecondScanShare,
              goal(median(seconds) < kGoalSecondScanShare), untouched ? "yes" : "NO");
  printBenchLine("scan", {msgs, -1, double(peakKb) / 1024, median(ratios)},
                 {{GoalKind::kMsgsPerSecondAtLeast, kGoalMsgsPerSecond, msgs},
                  {GoalKind::kTimesFloorAtMost, kGoalTimesFloor, median(ratios)},
                  {GoalKind::kPeakMbAtMost, kGoalPeakMb, double(peakKb) / 1024},
                  {GoalKind::kTimesAtMost, kGoalSecondScanShare, median(seconds), "second-scan"}});
}

void BM_ScanWithOutboundCache(benchmark::State& state) { scanBench(state, true); }
void BM_ScanWithoutOutboundCache(benchmark::State& state) { scanBench(state, false); }

// Peak memory must not follow the number of messages.
void BM_ScanPeakMemoryIsFlat(benchmark::State& state) {
  ScanLoad small(kMessages / 4);
  ScanLoad& large = load();
  if (!small.ok() || !large.ok()) {
    state.SkipWithError("the areas could not be written");
    return;
  }
  long smallKb = 0, largeKb = 0;
  double t = 0;
  for (auto _ : state) {
    Child a = run({bin("quorvel"), "scan"}, small.freshQuorvel(true));
    Child b = run({bin("quorvel"), "scan"}, large.freshQuorvel(true));
    smallKb = a.peakKb;
    largeKb = b.peakKb;
    t = b.seconds;
    state.SetIterationTime(t);
  }
  state.counters["peak_MB_quarter"] = double(smallKb) / 1024;
  state.counters["peak_MB_full"] = double(largeKb) / 1024;
  std::printf("scan peak memory: %.1f MB for %d messages, %.1f MB for %d (flat: %s)\n", double(smallKb) / 1024,
              kMessages / 4, double(largeKb) / 1024, kMessages,
              largeKb <= smallKb + smallKb / 4 ? "yes" : "NO");
  printBenchLine("scan-peak-flat", {-1, -1, double(largeKb) / 1024, -1},
                 {{GoalKind::kTimesAtMost, 1.25, smallKb > 0 ? double(largeKb) / double(smallKb) : 0, "peak-of-4x"}});
}

void BM_CrashmailSameLoad(benchmark::State& state) {
  ScanLoad& l = load();
  const double msgs =
      crashmailBench(state, [&] { return l.freshCrashmail(); }, "SCAN", kMessages, gCachedMsgsPerSecond);
  if (msgs == 0) return;
  std::printf("crashmail scanning the same messages in *.MSG form: %.0f msgs/s; quorvel with outboundcache is "
              "%.1fx as fast\n",
              msgs, gCachedMsgsPerSecond > 0 ? gCachedMsgsPerSecond / msgs : 0.0);
}

BENCHMARK(BM_ScanWithOutboundCache)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
[[maybe_unused]] const bool kWithoutCache =
    registerForComparison("BM_ScanWithoutOutboundCache", BM_ScanWithoutOutboundCache);
BENCHMARK(BM_ScanPeakMemoryIsFlat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
[[maybe_unused]] const bool kCrashmail = registerForComparison("BM_CrashmailSameLoad", BM_CrashmailSameLoad);

}  // namespace
