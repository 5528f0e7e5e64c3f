// The cycle a sysop runs, quorvel toss scan route pack link, on 20,000
// inbound echomail messages (200 packets from one link, made by qvgen, for
// 50 Squish echo areas with three links each) and 2,000 local posts in the
// same areas, written through the library. Median of three runs, each on
// a fresh copy of the system, against the sum of the I/O floors the part
// benchmarks use, for this load: the toss's (reading and deleting the
// inbound, writing the files the cycle left, the bases by what they grew,
// in 1 MiB writes), the scan's (reading the local posts' areas once and a
// 238-byte write per post) and the link's (reading the bases once and a
// 238-byte write per header given a reply link). Goals: within 2x of that
// sum, and a peak no more than 10 MB above the largest of the parts run
// one by one. No packer is set, so PACK's time is Quorvel's own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "msgbase/msgheader.h"
#include "msgbase/openbase.h"
#include "msgbench.h"
#include "runbench.h"

namespace {

using namespace qvbench;

constexpr int kPackets = 200;
constexpr int kMessagesPerPacket = 100;
constexpr int kInbound = kPackets * kMessagesPerPacket;
constexpr int kAreas = 50;
constexpr int kLocal = 2000;
constexpr size_t kTextSize = 2000;
constexpr int kRuns = 3;
constexpr size_t kHeaderBytes = 238;

// The goals.
constexpr double kGoalTimesFloor = 2;
constexpr double kGoalPeakAboveParts = 10;

const char* const kParts[] = {"toss", "scan", "route", "pack", "link"};


std::vector<fs::path> filesBelow(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// The headers the link gave a reply link, in every area: the link's floor
// writes one header for each.
int linkedHeaders(const fs::path& sys) {
  int n = 0;
  for (int i = 0; i < kAreas; ++i) {
    std::unique_ptr<qv::MsgArea> base;
    if (!qv::openBase((sys / numbered("msg/a", i)).string(), qv::BaseOpenMode::kExisting, qv::BaseType::kSquish,
                      qv::kEchoArea, &base))
      continue;
    base->readHeaders(1, [&](uint32_t, const qv::MsgHeader* h) {
      n += h && (h->iReplyTo != 0 || (h->iReplies[0] != 0 && h->iReplies[0] != 0xFFFFFFFF));
      return true;
    });
    base->close();
  }
  return n;
}

// The inbound and the areas with their local posts, made once; a system
// copied from them for every run.
class CycleLoad {
 public:
  CycleLoad() {
    iRoot = scratchPath("qv-cycle-bench-" + std::to_string(getpid()));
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
    iOk = g.status == 0 && buildAreas();
    for (const auto& e : fs::directory_iterator(iRoot / "inbound")) {
      iInbound.push_back(e.path().filename());
      iInboundBytes += fs::file_size(e.path());
    }
    iOk = iOk && int(iInbound.size()) == kPackets;
  }
  ~CycleLoad() { fs::remove_all(iRoot); }
  CycleLoad(const CycleLoad&) = delete;
  CycleLoad& operator=(const CycleLoad&) = delete;

  bool ok() const { return iOk; }
  uint64_t inboundBytes() const { return iInboundBytes; }
  // The headers the last cycle measured linked.
  int linked() const { return iLinked; }

  fs::path fresh() {
    fs::path sys = iRoot / "sys";
    fs::remove_all(sys);
    for (const char* d : {"secin", "in", "out", "out.sq"}) fs::create_directories(sys / d);
    fs::copy(iRoot / "bases", sys / "msg", fs::copy_options::recursive);
    writeText(sys / "QUORVEL.CFG",
              "Address 2:240/1\ninbound in\nsecinbound secin\noutbound out\nPacketPause 0\nloglevel 1\n"
              "squishcache\noutboundcache\nNETAREA NETMAIL msg/netmail -$\n"
              "Node 2:240/5 -pwd:SECRET\nNode 2:240/7 -pwd:SEVEN\nNode 2:240/9 -pwd:NINE\n");
    std::string areas;
    for (int i = 0; i < kAreas; ++i)
      areas += "ECHOAREA " + areaTag(i) + " " + numbered("msg/a", i) + " -$ 2:240/5 7 9\n";
    writeText(sys / "areas.cfg", areas);
    for (const std::string& name : iInbound) fs::create_hard_link(iRoot / "inbound" / name, sys / "secin" / name);
    return sys;
  }

  // The sum of the parts' floors for this load, given the system a cycle
  // left.
  double floor(const fs::path& cycled) {
    std::vector<std::pair<fs::path, uint64_t>> left;
    for (const fs::path& p : filesBelow(cycled)) {
      std::string n = p.filename();
      if (n == "QUORVEL.CFG" || n == "areas.cfg" || n == "quorvel.lck") continue;
      // The bases held the local posts before: the toss wrote what they grew by.
      const fs::path name = fs::relative(p, cycled);
      uint64_t size = fs::file_size(p);
      const fs::path before = iRoot / "bases" / fs::relative(p, cycled / "msg");
      if (*name.begin() == "msg" && fs::exists(before)) size -= std::min<uint64_t>(size, fs::file_size(before));
      left.emplace_back(name, size);
    }
    fs::path dir = iRoot / "floor";
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    for (const std::string& name : iInbound) fs::create_hard_link(iRoot / "inbound" / name, dir / "in" / name);
    makeParents(dir / "out", left);
    std::vector<fs::path> inbound;
    for (const std::string& name : iInbound) inbound.push_back(dir / "in" / name);
    const std::vector<fs::path> localAreas = filesBelow(iRoot / "bases");
    const std::vector<fs::path> bases = filesBelow(cycled / "msg");
    const int linked = linkedHeaders(cycled);
    iLinked = linked;
    fs::path headers = dir / "headers";
    writeText(headers, std::string(size_t(std::max(kLocal, linked)) * 300, 'x'));
    char header[kHeaderBytes] = {};

    double t0 = now();
    // The toss's.
    readFiles(inbound, AfterRead::kRemove);
    writeFiles(dir / "out", left);
    // The scan's.
    readFiles(localAreas);
    int fd = open(headers.c_str(), O_WRONLY);
    for (int i = 0; i < kLocal; ++i)
      if (pwrite(fd, header, sizeof header, off_t(i) * 300) != ssize_t(sizeof header)) break;
    close(fd);
    // The link's.
    readFiles(bases);
    fd = open(headers.c_str(), O_WRONLY);
    for (int i = 0; i < linked; ++i)
      if (pwrite(fd, header, sizeof header, off_t(i) * 300) != ssize_t(sizeof header)) break;
    close(fd);
    double t = now() - t0;
    fs::remove_all(dir);
    return t;
  }

 private:
  bool buildAreas() {
    fs::create_directories(iRoot / "bases");
    int serial = 0;
    for (int i = 0; i < kAreas; ++i) {
      std::unique_ptr<qv::MsgArea> base;
      const std::string path = (iRoot / "bases" / numbered("a", i)).string();
      if (!qv::openBase(path, qv::BaseOpenMode::kCreateIfMissing, qv::BaseType::kSquish, qv::kEchoArea, &base))
        return false;
      if (!base->lock()) return false;
      bool written = writeLocalPosts(*base, i, kLocal / kAreas, &serial, kTextSize, "Local");
      base->unlock();
      base->close();
      if (!written) return false;
    }
    return true;
  }

  fs::path iRoot;
  bool iOk = false;
  std::vector<std::string> iInbound;
  uint64_t iInboundBytes = 0;
  int iLinked = 0;
};

void BM_Cycle(benchmark::State& state) {
  CycleLoad l;
  if (!l.ok()) {
    state.SkipWithError("the load could not be made");
    return;
  }
  std::vector<double> cycles, floors, ratios;
  std::vector<double> partSeconds[std::size(kParts)];
  long peakKb = 0, partsPeakKb = 0;
  bool complete = true;
  for (auto _ : state) {
    for (int r = 0; r < kRuns; ++r) {
      // The parts one by one, for their peaks and times.
      fs::path sys = l.fresh();
      for (size_t p = 0; p < std::size(kParts); ++p) {
        Child c = run({bin("quorvel"), kParts[p]}, sys);
        complete = complete && c.status == 0;
        partSeconds[p].push_back(c.seconds);
        partsPeakKb = std::max(partsPeakKb, c.peakKb);
      }
      sys = l.fresh();
      Child c = run({bin("quorvel"), "toss", "scan", "route", "pack", "link"}, sys);
      complete = complete && c.status == 0 && fs::is_empty(sys / "secin") && !fs::is_empty(sys / "out");
      peakKb = std::max(peakKb, c.peakKb);
      double f = l.floor(sys);
      complete = complete && l.linked() > 0;
      cycles.push_back(c.seconds);
      floors.push_back(f);
      ratios.push_back(c.seconds / f);
    }
    state.SetIterationTime(median(cycles));
  }
  if (!complete) state.SkipWithError("a run failed, left packets in the inbound, or packed or linked nothing");
  const double t = median(cycles);
  const double peakMb = double(peakKb) / 1024;
  const double peakGoal = double(partsPeakKb) / 1024 + kGoalPeakAboveParts;
  const double x = median(ratios);
  auto goal = [](bool met) { return met ? "met" : "NOT MET"; };
  state.counters["cycle_s"] = t;
  state.counters["floor_s"] = median(floors);
  state.counters["x_floor"] = x;
  state.counters["peak_MB"] = peakMb;
  std::printf("toss scan route pack link of %d inbound and %d local: %.3f s against summed floors of %.3f s (%.2fx; "
              "goal %.0fx: %s), peak %.1f MB (goal at most %.1f MB, the parts' largest plus %.0f: %s)\n",
              kInbound, kLocal, t, median(floors), x, kGoalTimesFloor, goal(x <= kGoalTimesFloor), peakMb, peakGoal,
              kGoalPeakAboveParts, goal(peakMb <= peakGoal));
  std::printf("  %d headers linked; the parts run one by one:", l.linked());
  for (size_t p = 0; p < std::size(kParts); ++p) std::printf(" %s %.3f s", kParts[p], median(partSeconds[p]));
  std::printf("\n");
  printBenchLine("cycle", {(kInbound + kLocal) / t, double(l.inboundBytes()) / 1e6 / t, peakMb, x},
                 {{GoalKind::kTimesFloorAtMost, kGoalTimesFloor, x}, {GoalKind::kPeakMbAtMost, peakGoal, peakMb},
                  {GoalKind::kSecondsAtMost, kGoalTimesFloor * median(floors), t, "cycle"}});
}

BENCHMARK(BM_Cycle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
