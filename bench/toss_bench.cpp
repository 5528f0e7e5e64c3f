// TOSS of 20,000 echomail messages: 200 packets of 100 messages (2 KB
// texts, SEEN-BY and PATH lines, MSGID and REPLY lines) for 50 Squish echo
// areas, from one link, each copied to the two other links of its area.
// Timed with squishcache and outboundcache and again without them, each
// against the same load's I/O floor (reading and deleting the inbound,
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

namespace {

using namespace qvbench;

constexpr int kPackets = 200;
constexpr int kMessagesPerPacket = 100;
constexpr int kMessages = kPackets * kMessagesPerPacket;
constexpr int kAreas = 50;
constexpr int kPairs = 5;

std::string areaTag(int i) { return "BENCH.AREA" + std::to_string(i); }

std::string quorvel() {
  const char* other = std::getenv("QV_BENCH_QUORVEL");
  return other && *other ? std::string(other) : bin("quorvel");
}

// How the inbound of a run is put in place: hard links to the packets made
// once, or copies of them written and synced.
enum class Inbound { kLinked, kCopied };

// The scratch tree: the inbound made once, and a system copied anew for
// every run.
class Load {
 public:
  Load() {
    iRoot = scratchPath("qv-toss-bench-" + std::to_string(getpid()));
    fs::remove_all(iRoot);
    fs::create_directories(iRoot / "inbound");
    std::string areas;
    for (int i = 0; i < kAreas; ++i) {
      if (i) areas += ',';
      areas += areaTag(i);
    }
    Child g = run({bin("qvgen"), "--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--packets",
                   std::to_string(kPackets), "--messages", std::to_string(kMessagesPerPacket), "--areas", areas,
                   "--body", "2000", "--seen-by", "2:240/5,2:240/2,2:240/3,2:241/10,2:242/20,2:243/30",
                   "--path", "2:242/20,2:240/5", "--replies", iRoot / "inbound"},
                  iRoot);
    iOk = g.status == 0;
    for (const auto& e : fs::directory_iterator(iRoot / "inbound")) {
      iInbound.push_back(e.path().filename());
      iInboundBytes += fs::file_size(e.path());
    }
    std::sort(iInbound.begin(), iInbound.end());
  }
  ~Load() { fs::remove_all(iRoot); }

  bool ok() const { return iOk && int(iInbound.size()) == kPackets; }
  uint64_t inboundBytes() const { return iInboundBytes; }
  const fs::path& root() const { return iRoot; }

  // A fresh system in root()/sys with the inbound in secin, or with secin
  // empty.
  fs::path freshQuorvel(bool caches, Inbound how, bool withInbound = true) {
    fs::path sys = iRoot / "sys";
    fs::remove_all(sys);
    for (const char* d : {"secin", "in", "out", "out.sq", "msg"}) fs::create_directories(sys / d);
    std::string cfg =
        "Address 2:240/1\ninbound in\nsecinbound secin\noutbound out\nPacketPause 0\n"
        "Node 2:240/5 -pwd:SECRET\nNode 2:240/7 -pwd:SEVEN\nNode 2:240/9 -pwd:NINE\n";
    if (caches) cfg += "squishcache\noutboundcache\n";
    writeText(sys / "QUORVEL.CFG", cfg);
    std::string areas;
    for (int i = 0; i < kAreas; ++i)
      areas += "ECHOAREA " + areaTag(i) + " msg/a" + std::to_string(i) + " -$ 2:240/5 7 9\n";
    writeText(sys / "areas.cfg", areas);
    if (withInbound) putInbound(sys / "secin", how);
    return sys;
  }

  fs::path freshCrashmail() {
    fs::path sys = iRoot / "cm";
    fs::remove_all(sys);
    for (const char* d : {"in", "out", "tmp", "pkt", "msg"}) fs::create_directories(sys / d);
    std::string cfg = crashmailSettings(sys);
    cfg += "NODE 2:240/5.0 \"\" \"SECRET\"\nNODE 2:240/7.0 \"\" \"SEVEN\"\nNODE 2:240/9.0 \"\" \"NINE\"\n"
           "NETMAIL \"NETMAIL\" 2:240/1.0 MSG " + quoted(sys / "msg/net") + "\nAREA \"BAD\" 2:240/1.0 MSG " +
           quoted(sys / "msg/bad") + "\n";
    for (int i = 0; i < kAreas; ++i)
      cfg += "AREA \"" + areaTag(i) + "\" 2:240/1.0 JAM " + quoted(sys / ("msg/a" + std::to_string(i))) +
             "\nEXPORT 2:240/5.0 2:240/7.0 2:240/9.0\n";
    fs::create_directories(sys / "msg/net");
    fs::create_directories(sys / "msg/bad");
    writeText(sys / "cm.prefs", cfg);
    putInbound(sys / "in", Inbound::kCopied);
    return sys;
  }

  // Reads and deletes the inbound, then writes files of the given names
  // and sizes in 1 MiB writes: what any tosser of this load must do.
  double floor(const std::vector<std::pair<fs::path, uint64_t>>& left, Inbound how) {
    fs::path dir = iRoot / "floor";
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    putInbound(dir / "in", how);
    makeParents(dir / "out", left);
    std::vector<fs::path> inbound;
    for (const std::string& name : iInbound) inbound.push_back(dir / "in" / name);
    double t0 = now();
    readFiles(inbound, AfterRead::kRemove);
    writeFiles(dir / "out", left);
    double t = now() - t0;
    fs::remove_all(dir);
    return t;
  }

 private:
  void putInbound(const fs::path& to, Inbound how) {
    if (how == Inbound::kLinked) {
      for (const std::string& name : iInbound) fs::create_hard_link(iRoot / "inbound" / name, to / name);
      return;
    }
    // Synced, and what the system's set-up wrote with it: the timed run
    // starts with nothing of it left to write back.
    std::vector<char> buf(1 << 20);
    for (const std::string& name : iInbound) {
      int in = open((iRoot / "inbound" / name).c_str(), O_RDONLY);
      int out = open((to / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (ssize_t got; in >= 0 && out >= 0 && (got = read(in, buf.data(), buf.size())) > 0;)
        if (write(out, buf.data(), size_t(got)) != got) break;
      if (out >= 0) {
        fsync(out);
        close(out);
      }
      if (in >= 0) close(in);
    }
    int dir = open(to.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
      syncfs(dir);
      close(dir);
    }
  }

  fs::path iRoot;
  bool iOk = false;
  std::vector<std::string> iInbound;
  uint64_t iInboundBytes = 0;
};

// Every file under dir that the load made, relative, with its size: the
// log included (its size follows the load), the configuration, the areas
// file and the run lock not (a run with an empty inbound reads, rewrites
// and takes them all the same; see emptyRun).
std::vector<std::pair<fs::path, uint64_t>> filesLeft(const fs::path& dir) {
  std::vector<std::pair<fs::path, uint64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string n = e.path().filename();
    if (n == "QUORVEL.CFG" || n == "areas.cfg" || n == "quorvel.lck") continue;
    out.emplace_back(fs::relative(e.path(), dir), e.file_size());
  }
  return out;
}

Load& load() {
  static Load l;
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
  Load& l = load();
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
      Child e = run({quorvel(), "toss"}, l.freshQuorvel(caches, Inbound::kLinked, false));
      complete = complete && e.status == 0;
      empties.push_back(e.seconds);
      for (Inbound how : {Inbound::kCopied, Inbound::kLinked}) {
        fs::path sys = l.freshQuorvel(caches, how);
        Child c = run({quorvel(), "toss"}, sys);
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
  state.counters["MB/s"] = double(l.inboundBytes()) / 1e6 / t;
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
                double(l.inboundBytes()) / 1e6 / wt, double(w->peakKb) / 1024, wt, median(w->floors),
                median(w->rawRatios), median(w->ratios), median(empties));
    // The goal is set on the fair floor with the caches on.
    if (caches && isFair) std::printf(" [goal 1.50x: %s]", median(w->rawRatios) <= 1.5 ? "met" : "not met");
    std::printf("\n");
  }
  // The table's line: the fair floor.
  const double ft = median(fair.toss);
  const BenchFigures figures{kMessages / ft, double(l.inboundBytes()) / 1e6 / ft, double(fair.peakKb) / 1024,
                             median(fair.rawRatios)};
  if (caches)
    printBenchLine("toss", figures, {{GoalKind::kTimesFloorAtMost, 1.5, median(fair.rawRatios)}});
  else
    printBenchLine("toss-without-caches", figures, {});
}

void BM_TossWithCaches(benchmark::State& state) { tossBench(state, true); }
void BM_TossWithoutCaches(benchmark::State& state) { tossBench(state, false); }

void BM_CrashmailSameLoad(benchmark::State& state) {
  Load& l = load();
  const double msgs =
      crashmailBench(state, [&] { return l.freshCrashmail(); }, "TOSS", kMessages, gCachedMsgsPerSecond);
  if (msgs == 0) return;
  const double x = gCachedMsgsPerSecond > 0 ? gCachedMsgsPerSecond / msgs : 0.0;
  std::printf("crashmail, copied inbound: %.0f msgs/s; quorvel with caches is %.1fx as fast [goal 6x: %s]\n", msgs, x,
              x >= 6 ? "met" : "not met");
}

BENCHMARK(BM_TossWithCaches)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TossWithoutCaches)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrashmailSameLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
