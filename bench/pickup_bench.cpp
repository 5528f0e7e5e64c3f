// The area-manager pick-up over a NETMAIL of 100,000 messages of which
// none is a request to answer: half are requests handled before (marked
// scanned), half are addressed to others, each with 1 KB of text. The walk
// must take under 100 ms and read no text: a second, watched walk counts
// the bytes read from the data file, and the base must be left unchanged.
// Beside it, the floor of a walk that reads each header: one read per
// message of a frame's headers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "area/areawrite.h"
#include "area/session.h"
#include "areamgr/areamgr.h"
#include "common/watchenv.h"
#include "config/sysconfig.h"
#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"
#include "msgbench.h"
#include "runbench.h"
#include "scan/pickup.h"

namespace {

using namespace qvbench;

constexpr int kMessages = 100000;
constexpr size_t kTextSize = 1000;
constexpr int kRuns = 5;
constexpr double kGoalSeconds = 0.100;
// What a walk of headers may read per message: the frame and the header,
// well short of the text.
constexpr double kHeaderBytesPerMessage = 300;

class PickUpLoad {
 public:
  PickUpLoad() {
    iRoot = scratchPath("qv-pickup-bench-" + std::to_string(getpid()));
    fs::remove_all(iRoot);
    fs::create_directories(iRoot);
    iOk = build();
    iCfg.iMainAddress = qv::NetAddr(2, 240, 1, 0);
    iCfg.iAkas.insert(std::make_unique<qv::NetAddr>(iCfg.iMainAddress));
    iCfg.iAreasCfg = (iRoot / "areas.cfg").string();
    iCfg.iAreasFileRewritable = true;
    qv::findOrCreateNode(iCfg.iLinks, qv::NetAddr(2, 240, 5, 0)).setAreaFixPassword("Secret");
    auto net = std::make_unique<qv::Area>("NETMAIL");
    net->iKind = qv::AreaKind::NET;
    net->iBaseType = qv::BaseType::kSquish;
    net->iPath = path();
    net->iAka = iCfg.iMainAddress;
    iNet = net.get();
    qv::addArea(iCfg.iNetAreas, std::move(net));
  }
  ~PickUpLoad() { fs::remove_all(iRoot); }
  PickUpLoad(const PickUpLoad&) = delete;
  PickUpLoad& operator=(const PickUpLoad&) = delete;

  bool ok() const { return iOk; }
  std::string path() const { return (iRoot / "netmail").string(); }

  // One walk as AFIX does it; its seconds.
  double walk(qv::PickUpTally* tally) {
    double t0 = now();
    qv::WriteSession session(iCfg);
    qv::AreaWriter writer(iCfg, session);
    qv::AreaManager manager(iCfg, writer);
    qv::RequestPickUp pickUp(iCfg, session, manager);
    pickUp.pickUpRequests(*iNet);
    session.closeArea(*iNet);
    double t = now() - t0;
    *tally = pickUp.tally();
    return t;
  }

 private:
  bool build() {
    std::unique_ptr<qv::MsgArea> base = openArea(qv::BaseType::kSquish, path(), qv::BaseOpenMode::kCreateIfMissing);
    if (!base || !base->lock()) return false;
    const std::string text = benchText(kTextSize);
    for (int i = 0; i < kMessages; ++i) {
      qv::MsgHeader h = benchHeader(i, false);
      h.iDest = {2, 240, 1, 0};
      if (i % 2 == 0) {
        h.setTo("AreaFix");
        h.setSubject("secret");
        h.iAttr |= qv::kAttrScanned;
      } else {
        h.setTo("Sysop");
      }
      std::unique_ptr<qv::MsgHandle> m;
      if (!base->openMessage(qv::MsgOpenMode::kCreate, 0, &m)) return false;
      if (!m->write(false, &h, text.data(), uint32_t(text.size()), uint32_t(text.size()), 0, "")) return false;
      if (!m->close()) return false;
    }
    base->unlock();
    return base->close();
  }

  fs::path iRoot;
  bool iOk = false;
  qv::SystemConfig iCfg;
  qv::Area* iNet = nullptr;
};

void BM_PickUpOfANetmailWithoutRequests(benchmark::State& state) {
  PickUpLoad load;
  if (!load.ok()) {
    state.SkipWithError("the base could not be written");
    return;
  }
  qv::startup(2);
  std::vector<double> times;
  qv::PickUpTally tally;
  bool none = true;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      times.push_back(load.walk(&tally));
      none = none && tally.iHandled == 0 && tally.iWaiting == 0;
    }
    state.SetIterationTime(median(times));
  }
  // Watched once, untimed: the bytes read from the data file, and no change.
  const auto sizeBefore = fs::file_size(load.path() + ".sqd");
  const auto timeBefore = fs::last_write_time(load.path() + ".sqd");
  uint64_t dataRead = 0;
  int changes = 0;
  {
    qv::test::WatchEnv watch(qv::Env::host(), qv::test::CallKind::kRead | qv::test::CallKind::kWrite | qv::test::CallKind::kTruncate | qv::test::CallKind::kRename | qv::test::CallKind::kRemove);
    qv::ScopedEnv use(watch);
    load.walk(&tally);
    for (const qv::test::Call& c : watch.calls()) {
      if (c.kind == qv::test::CallKind::kRead && qv::test::pathEndsWith(".sqd")(c)) dataRead += c.size;
      if (c.kind != qv::test::CallKind::kRead) ++changes;
    }
  }
  qv::shutdown();
  // The floor of any walk that opens each header: one read of a frame's
  // header and message header per message, spread through the data file.
  double floor = 0;
  {
    const uint64_t size = fs::file_size(load.path() + ".sqd");
    int fd = open((load.path() + ".sqd").c_str(), O_RDONLY);
    char buf[266];
    double t0 = now();
    for (int i = 0; i < kMessages; ++i)
      if (pread(fd, buf, sizeof buf, off_t(size / kMessages * uint64_t(i))) < 0) break;
    floor = now() - t0;
    close(fd);
  }
  const bool unchanged = fs::file_size(load.path() + ".sqd") == sizeBefore &&
                         fs::last_write_time(load.path() + ".sqd") == timeBefore && changes == 0;
  const double perMessage = double(dataRead) / kMessages;
  const double t = median(times);
  state.counters["ms"] = t * 1000;
  state.counters["read_per_msg"] = perMessage;
  state.counters["floor_ms"] = floor * 1000;
  auto goal = [](bool met) { return met ? "met" : "NOT MET"; };
  std::printf("pick-up of %d messages without a request: %.1f ms (goal under %.0f ms: %s); %.0f bytes of the data "
              "file read per message (text %zu, goal under %.0f: %s); one header read per message alone takes %.1f ms (%.2fx); "
              "base unchanged: %s; none handled: %s\n",
              kMessages, t * 1000, kGoalSeconds * 1000, goal(t < kGoalSeconds), perMessage, kTextSize,
              kHeaderBytesPerMessage, goal(perMessage < kHeaderBytesPerMessage), floor * 1000, t / floor, unchanged ? "yes" : "NO",
              none ? "yes" : "NO");
  printBenchLine("pickup", {kMessages / t, -1, -1, -1},
                 {{GoalKind::kSecondsAtMost, kGoalSeconds, t},
                  {GoalKind::kBytesAtMost, kHeaderBytesPerMessage, perMessage, "per-message"}});
}

BENCHMARK(BM_PickUpOfANetmailWithoutRequests)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
