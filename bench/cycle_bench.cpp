// The cycle a sysop runs, quorvel toss scan route pack link, on 20,000
// inbound echomail messages (200 packets from one link, made by qvgen, for
// 50 Squish echo areas with three links each) and 2,000 local posts in the
// same areas, written through the library. Median of three runs, each on
// a fresh copy of the system with a fresh copy of the inbound, written and
// synced (the toss benchmark's fair inbound), against the sum of the
// parts' I/O floors. Each part's floor is written for exactly what that
// part left, found by running the parts one by one on another fresh copy,
// as the parts' own benchmarks do: the toss's reads and deletes the
// inbound and writes what the toss made or grew (bases, work packets, log)
// in 1 MiB writes; the scan's reads the local posts' areas once, writes
// what the scan made or grew and one 238-byte write per post; the pack's
// reads the work packets it bundled and writes what it made; the link's
// reads the bases once and makes one 238-byte write per header given a
// reply link; the route's writes what it grew (there is no netmail to
// route: its log). Goals: within 2x
// of that sum, and a peak no more than 10 MB above the largest of the parts
// run one by one. PACK's archiver is cat, which appends each packet to its
// bundle: PACK's own work, and the bundle written, with no compression.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "msgbase/msgheader.h"
#include "msgbase/openbase.h"
#include "msgbench.h"
#include "runbench.h"
#include "tossload.h"

namespace {

using namespace qvbench;

constexpr TossShape kShape{200, 100, 50};
constexpr int kInbound = kShape.iPackets * kShape.iMessagesPerPacket;
constexpr int kAreas = kShape.iAreas;
constexpr int kLocal = 2000;
constexpr size_t kTextSize = 2000;
constexpr int kRuns = 3;
constexpr size_t kHeaderBytes = 238;

// The goals.
constexpr double kGoalTimesFloor = 2;
constexpr double kGoalPeakAboveParts = 10;

enum Part { kToss, kScan, kRoute, kPack, kLink, kPartCount };
const char* const kParts[kPartCount] = {"toss", "scan", "route", "pack", "link"};

std::vector<fs::path> filesBelow(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// The files of a system by name (relative) and size; the configuration,
// the areas file and the run lock not, as for the toss's floor.
using Snapshot = std::map<fs::path, uint64_t>;

Snapshot snapshot(const fs::path& sys) {
  const FilesLeft left = filesLeft(sys);
  return Snapshot(left.begin(), left.end());
}

// What a part made or grew: each file by what it grew.
FilesLeft grown(const Snapshot& before, const Snapshot& after) {
  FilesLeft out;
  for (const auto& [name, size] : after) {
    auto it = before.find(name);
    const uint64_t was = it == before.end() ? 0 : it->second;
    if (size > was) out.emplace_back(name, size - was);
  }
  return out;
}

// What a part deleted, by name, with the size it had.
FilesLeft deleted(const Snapshot& before, const Snapshot& after) {
  FilesLeft out;
  for (const auto& [name, size] : before)
    if (!after.count(name)) out.emplace_back(name, size);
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

// n writes of a header's bytes, spread through the file at path.
void writeHeaders(const fs::path& path, int n) {
  char header[kHeaderBytes] = {};
  int fd = open(path.c_str(), O_WRONLY);
  for (int i = 0; i < n; ++i)
    if (pwrite(fd, header, sizeof header, off_t(i) * 300) != ssize_t(sizeof header)) break;
  close(fd);
}

// What the parts run one by one left, part by part.
struct PartsLeft {
  FilesLeft iMade[kPartCount];
  // The work packets PACK bundled, as they lay in out.sq.
  FilesLeft iBundled;
  int iLinked = 0;
};

// The inbound and the areas with their local posts, made once; a system
// copied from them for every run.
class CycleLoad {
 public:
  CycleLoad() : iRoot(makeRoot()), iInbound(iRoot, kShape) { iOk = iInbound.ok() && buildAreas(); }
  ~CycleLoad() { fs::remove_all(iRoot); }
  CycleLoad(const CycleLoad&) = delete;
  CycleLoad& operator=(const CycleLoad&) = delete;

  bool ok() const { return iOk; }
  uint64_t inboundBytes() const { return iInbound.bytes(); }

  fs::path fresh() const {
    fs::path sys = iRoot / "sys";
    fs::remove_all(sys);
    for (const char* d : {"secin", "in", "out", "out.sq"}) fs::create_directories(sys / d);
    fs::copy(iRoot / "bases", sys / "msg", fs::copy_options::recursive);
    writeText(sys / "QUORVEL.CFG",
              "Address 2:240/1\ninbound in\nsecinbound secin\noutbound out\nPacketPause 0\nloglevel 1\n"
              "squishcache\noutboundcache\nNETAREA NETMAIL msg/netmail -$\n"
              "Node 2:240/5 -pwd:SECRET\nNode 2:240/7 -pwd:SEVEN\nNode 2:240/9 -pwd:NINE\n"
              "Defaultpacker CAT\nARCHIVER CAT\n  Extension cat\n  ADD cat %f >> %a\nEnd\n");
    std::string areas;
    for (int i = 0; i < kAreas; ++i)
      areas += "ECHOAREA " + areaTag(i) + " " + numbered("msg/a", i) + " -$ 2:240/5 7 9\n";
    writeText(sys / "areas.cfg", areas);
    iInbound.put(sys / "secin", Inbound::kCopied);
    return sys;
  }

  // The floor of each part, for what it left: the toss's files go into
  // out/, each later part's into a directory of its own, so that what it
  // grew is a write of its own.
  std::vector<double> floors(const PartsLeft& left) const {
    std::vector<double> out(kPartCount, 0.0);
    fs::path dir = iRoot / "floor";
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    iInbound.put(dir / "in", Inbound::kCopied);
    fs::path headers = dir / "headers";
    writeText(headers, std::string(size_t(std::max(kLocal, left.iLinked)) * 300, 'x'));
    for (int p = kScan; p < kPartCount; ++p) makeParents(dir / kParts[p], left.iMade[p]);

    out[kToss] = tossFloor(dir, iInbound, left.iMade[kToss]);

    double t0 = now();
    readFiles(filesBelow(iRoot / "bases"));
    writeFiles(dir / kParts[kScan], left.iMade[kScan]);
    writeHeaders(headers, kLocal);
    out[kScan] = now() - t0;

    t0 = now();
    writeFiles(dir / kParts[kRoute], left.iMade[kRoute]);
    out[kRoute] = now() - t0;

    // The work packets as the toss and the scan wrote them.
    std::vector<fs::path> work;
    for (const fs::path& d : {dir / "out" / "out.sq", dir / kParts[kScan] / "out.sq"})
      if (fs::exists(d))
        for (const fs::path& p : filesBelow(d)) work.push_back(p);
    t0 = now();
    readFiles(work, AfterRead::kRemove);
    writeFiles(dir / kParts[kPack], left.iMade[kPack]);
    out[kPack] = now() - t0;

    // The bases as the link finds them: what they held before, and what
    // the toss wrote.
    std::vector<fs::path> bases = filesBelow(iRoot / "bases");
    for (const fs::path& p : filesBelow(dir / "out" / "msg")) bases.push_back(p);
    t0 = now();
    readFiles(bases);
    writeHeaders(headers, left.iLinked);
    writeFiles(dir / kParts[kLink], left.iMade[kLink]);
    out[kLink] = now() - t0;
    fs::remove_all(dir);
    return out;
  }

 private:
  static fs::path makeRoot() {
    fs::path root = scratchPath("qv-cycle-bench-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
  }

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
  InboundPackets iInbound;
  bool iOk = false;
};

void BM_Cycle(benchmark::State& state) {
  CycleLoad l;
  if (!l.ok()) {
    state.SkipWithError("the load could not be made");
    return;
  }
  std::vector<double> cycles, floors, ratios;
  std::vector<double> partSeconds[kPartCount], partFloors[kPartCount];
  long peakKb = 0, partsPeakKb = 0;
  std::string failed;
  auto check = [&](bool ok, const char* what) {
    if (!ok && failed.empty()) failed = what;
  };
  int linked = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRuns; ++r) {
      // The parts one by one, for their peaks, times and what each left.
      fs::path sys = l.fresh();
      PartsLeft left;
      Snapshot was = snapshot(sys);
      for (int p = 0; p < kPartCount; ++p) {
        Child c = run({bin("quorvel"), kParts[p]}, sys);
        check(c.status == 0, "a part run alone failed");
        partSeconds[p].push_back(c.seconds);
        partsPeakKb = std::max(partsPeakKb, c.peakKb);
        const Snapshot is = snapshot(sys);
        left.iMade[p] = grown(was, is);
        if (p == kPack) left.iBundled = deleted(was, is);
        was = is;
      }
      check(!left.iBundled.empty(), "the pack run alone bundled nothing");
      left.iLinked = linkedHeaders(sys);
      sys = l.fresh();
      Child c = run({bin("quorvel"), "toss", "scan", "route", "pack", "link"}, sys);
      check(c.status == 0, "the cycle failed");
      check(fs::is_empty(sys / "secin"), "the cycle left packets in the inbound");
      check(fs::is_empty(sys / "out.sq"), "the cycle left work packets unbundled");
      check(!fs::is_empty(sys / "out"), "the cycle packed nothing");
      linked = linkedHeaders(sys);
      check(linked > 0 && linked == left.iLinked, "the cycle linked otherwise than its parts");
      peakKb = std::max(peakKb, c.peakKb);
      const std::vector<double> f = l.floors(left);
      double sum = 0;
      for (int p = 0; p < kPartCount; ++p) {
        partFloors[p].push_back(f[size_t(p)]);
        sum += f[size_t(p)];
      }
      cycles.push_back(c.seconds);
      floors.push_back(sum);
      ratios.push_back(c.seconds / sum);
    }
    state.SetIterationTime(median(cycles));
  }
  if (!failed.empty()) state.SkipWithError(failed.c_str());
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
  double partsSum = 0;
  for (int p = 0; p < kPartCount; ++p) partsSum += median(partSeconds[p]);
  std::printf("  %d headers linked; the parts run one by one, %.3f s in all (each a process of its own):\n", linked,
              partsSum);
  for (int p = 0; p < kPartCount; ++p) {
    const double pt = median(partSeconds[p]), pf = median(partFloors[p]);
    std::printf("    %-5s %.3f s against its floor of %.3f s", kParts[p], pt, pf);
    if (pf >= 0.001) std::printf(" (%.2fx)", pt / pf);
    std::printf("\n");
  }
  printBenchLine("cycle", {(kInbound + kLocal) / t, double(l.inboundBytes()) / 1e6 / t, peakMb, x},
                 {{GoalKind::kTimesFloorAtMost, kGoalTimesFloor, x}, {GoalKind::kPeakMbAtMost, peakGoal, peakMb},
                  {GoalKind::kSecondsAtMost, kGoalTimesFloor * median(floors), t, "cycle"}});
}

BENCHMARK(BM_Cycle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
