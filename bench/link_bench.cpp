// LINK with LinkOnTheFly of a Squish echo area of 100,000 messages written
// through the library (2 KB texts, a MSGID each, 30% with a REPLY naming an
// earlier MSGID, a few parents with more than nine replies), against the
// same load's I/O floor (reading the base's files once in 1 MiB reads, plus
// one 238-byte write per header whose links changed), as interleaved pairs
// of which the medians are reported. A second LINK of the linked area
// follows each timed one: it must write no message and cost little. Peak
// memory is given beyond the base's index, which the library holds. An
// area of 1,000,000 messages with short texts shows what a message costs
// when the area grows, and a *.MSG area of 10,000 is printed beside them,
// and an area of 5,000 with 40 KB texts, whose texts LINK skips.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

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

namespace {

using namespace qvbench;

constexpr int kMessages = 100000;
constexpr int kLargeMessages = 1000000;
constexpr int kMsgMessages = 10000;
constexpr int kLongMessages = 5000;
constexpr size_t kLongText = 40000;
constexpr size_t kTextSize = 2000;
constexpr size_t kShortText = 60;
constexpr int kPairs = 5;
// Parents that collect many replies each.
constexpr int kPopular = 5;

// The goals.
constexpr double kGoalSeconds = 0.4;
constexpr double kGoalTimesFloor = 3;
constexpr double kGoalPeakMb = 40;
constexpr double kGoalSecondShare = 1.0 / 3;
constexpr double kGoalLargePerMessage = 1.3;

std::string msgIdOf(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "2:240/5 %08x", unsigned(i) * 2654435761u);
  return id;
}

// A load written once; a system copied from it for every run.
class LinkLoad {
 public:
  LinkLoad(const std::string& name, qv::BaseType type, int messages, size_t textSize)
      : iType(type), iMessages(messages) {
    iRoot = scratchPath("qv-link-bench-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(iRoot);
    fs::create_directories(iRoot / "src");
    iOk = build(textSize);
  }
  ~LinkLoad() { fs::remove_all(iRoot); }
  LinkLoad(const LinkLoad&) = delete;
  LinkLoad& operator=(const LinkLoad&) = delete;

  bool ok() const { return iOk; }
  int messages() const { return iMessages; }
  bool squish() const { return iType == qv::BaseType::kSquish; }

  fs::path fresh() {
    fs::path sys = iRoot / "sys";
    fs::remove_all(sys);
    fs::create_directories(sys / "out");
    fs::copy(iRoot / "src", sys / "msg", fs::copy_options::recursive);
    writeText(sys / "QUORVEL.CFG", "Address 2:240/1\noutbound out\nloglevel 1\nLinkOnTheFly\n");
    writeText(sys / "areas.cfg", std::string("ECHOAREA FIDO msg/fido ") + (squish() ? "-$ " : "") + "2:240/5\n");
    return sys;
  }

  // The base's files as written, and the headers a LINK of it changes.
  std::vector<fs::path> inputs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(iRoot / "src"))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  uintmax_t indexBytes() const { return squish() ? fs::file_size(iRoot / "src/fido.sqi") : 0; }

  // Reads the base once in 1 MiB reads and writes one header's bytes for
  // every header that changed: what any linker of this load must do. With
  // none changed, what a second LINK must do.
  double floor(int changed) {
    const std::vector<fs::path> files = inputs();
    fs::path headers = iRoot / "headers";
    writeText(headers, std::string(size_t(changed) * 300, 'x'));
    double t0 = now();
    readFiles(files);
    int fd = open(headers.c_str(), O_WRONLY);
    char header[238] = {};
    for (int i = 0; i < changed; ++i)
      if (pwrite(fd, header, sizeof header, off_t(i) * 300) != ssize_t(sizeof header)) break;
    close(fd);
    double t = now() - t0;
    fs::remove(headers);
    return t;
  }

 private:
  // Message i: 30% reply to an earlier one, a few of those to one of the
  // popular parents, which thus get far more than nine.
  bool build(size_t textSize) {
    const std::string path = (iRoot / "src/fido").string();
    if (!squish()) fs::create_directories(path);
    std::unique_ptr<qv::MsgArea> base = openArea(iType, path, qv::BaseOpenMode::kCreateIfMissing, qv::kEchoArea);
    if (!base || !base->lock()) return false;
    static_cast<void>(base->setBuffered(true, 8 << 20));
    const std::string text = benchText(textSize);
    uint32_t random = 12345;
    for (int i = 0; i < iMessages; ++i) {
      qv::MsgHeader h = benchHeader(i, false);
      std::string control = "\x01MSGID: " + msgIdOf(i);
      random = random * 1103515245u + 12345u;
      if (i > kPopular && (random >> 8) % 10 < 3) {
        const int parent = (random >> 4) % 16 == 0 ? int((random >> 12) % kPopular) : int((random >> 12) % i);
        control += "\x01REPLY: " + msgIdOf(parent);
      }
      std::unique_ptr<qv::MsgHandle> m;
      if (!base->openMessage(qv::MsgOpenMode::kCreate, 0, &m)) return false;
      if (!m->write(false, &h, text.data(), uint32_t(text.size()), uint32_t(text.size()), uint32_t(control.size()),
                    control.data()) ||
          !m->close())
        return false;
    }
    const bool ok = base->flush().isOk();
    base->unlock();
    base->close();
    return ok;
  }

  qv::BaseType iType;
  int iMessages;
  fs::path iRoot;
  bool iOk = false;
};

// Size and change time of every file of the base and of its reply-index
// file: a second LINK changes none of them.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> baseFiles(const fs::path& sys) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(sys / "msg"))
    if (e.is_regular_file()) out[e.path().string()] = {e.file_size(), e.last_write_time()};
  return out;
}

// The headers of the linked base that link anywhere: all of them were
// written, since the load starts without links.
int linkedHeaders(const fs::path& sys, qv::BaseType type) {
  std::unique_ptr<qv::MsgArea> base =
      openArea(type, (sys / "msg/fido").string(), qv::BaseOpenMode::kExisting, qv::kEchoArea);
  if (!base) return 0;
  int n = 0;
  for (uint32_t i = 1; i <= base->numMessages(); ++i) {
    std::unique_ptr<qv::MsgHandle> h;
    qv::MsgHeader hd;
    if (!base->openMessage(qv::MsgOpenMode::kRead, long(i), &h) || !h->read(&hd, 0, 0, nullptr, 0, nullptr, nullptr))
      continue;
    n += hd.iReplyTo != 0 || (hd.iReplies[0] != 0 && hd.iReplies[0] != 0xFFFFFFFF);
  }
  return n;
}

struct Figures {
  double seconds = 0, floor = 0, ratio = 0, second = 0, secondSeconds = 0, readFloor = 0;
  double peakMb = 0;
  int changed = 0;
  bool untouched = true, complete = true;
};

Figures measure(LinkLoad& l, bool withFloor) {
  std::vector<double> firsts, floors, ratios, seconds, againSeconds, readFloors;
  Figures f;
  long peakKb = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    fs::path sys = l.fresh();
    Child c = run({bin("quorvel"), "link"}, sys);
    peakKb = std::max(peakKb, c.peakKb);
    f.changed = linkedHeaders(sys, l.squish() ? qv::BaseType::kSquish : qv::BaseType::kMsg);
    f.complete = f.complete && c.status == 0 && f.changed > l.messages() / 4;
    const auto before = baseFiles(sys);
    Child again = run({bin("quorvel"), "link"}, sys);
    f.untouched = f.untouched && again.status == 0 && baseFiles(sys) == before;
    firsts.push_back(c.seconds);
    seconds.push_back(again.seconds / c.seconds);
    againSeconds.push_back(again.seconds);
    if (withFloor) {
      const double fl = l.floor(f.changed);
      floors.push_back(fl);
      ratios.push_back(c.seconds / fl);
      readFloors.push_back(l.floor(0));
    }
  }
  f.seconds = median(firsts);
  f.floor = median(floors);
  f.ratio = median(ratios);
  f.second = median(seconds);
  f.secondSeconds = median(againSeconds);
  f.readFloor = median(readFloors);
  f.peakMb = double(peakKb) / 1024 - double(l.indexBytes()) / (1 << 20);
  return f;
}

const char* goal(bool met) { return met ? "met" : "NOT MET"; }

double gPerMessage = 0;

void BM_LinkSquish(benchmark::State& state) {
  LinkLoad l("squish", qv::BaseType::kSquish, kMessages, kTextSize);
  if (!l.ok()) {
    state.SkipWithError("the area could not be written");
    return;
  }
  Figures f;
  for (auto _ : state) {
    f = measure(l, true);
    state.SetIterationTime(f.seconds);
  }
  if (!f.complete) state.SkipWithError("the link did not link the area");
  gPerMessage = f.seconds / kMessages;
  state.counters["msgs/s"] = kMessages / f.seconds;
  state.counters["floor_s"] = f.floor;
  state.counters["x_floor"] = f.ratio;
  state.counters["peak_MB"] = f.peakMb;
  state.counters["second_share"] = f.second;
  state.counters["read_floor_s"] = f.readFloor;
  std::printf("link of %d Squish messages: %.3f s (goal under %.1f s: %s) against a floor of %.3f s (%.2fx; goal "
              "%.0fx: %s), %d headers written\n",
              kMessages, f.seconds, kGoalSeconds, goal(f.seconds < kGoalSeconds), f.floor, f.ratio, kGoalTimesFloor,
              goal(f.ratio <= kGoalTimesFloor), f.changed);
  std::printf("  peak %.1f MB beyond the index (goal under %.0f MB: %s); a second link %.3f s, %.1f%% of the first "
              "(goal under %.0f%%: %s), against reading the base once in %.3f s (%.2fx); no file written: %s\n",
              f.peakMb, kGoalPeakMb, goal(f.peakMb < kGoalPeakMb), f.secondSeconds, 100 * f.second,
              100 * kGoalSecondShare, goal(f.second < kGoalSecondShare), f.readFloor,
              f.readFloor > 0 ? f.secondSeconds / f.readFloor : 0.0, f.untouched ? "yes" : "NO");
  printBenchLine("link", {kMessages / f.seconds, -1, f.peakMb, f.ratio},
                 {{GoalKind::kSecondsAtMost, kGoalSeconds, f.seconds},
                  {GoalKind::kTimesFloorAtMost, kGoalTimesFloor, f.ratio},
                  {GoalKind::kPeakMbAtMost, kGoalPeakMb, f.peakMb},
                  {GoalKind::kTimesAtMost, kGoalSecondShare, f.second, "second-link"}});
}

void BM_LinkLargeSquish(benchmark::State& state) {
  LinkLoad l("large", qv::BaseType::kSquish, kLargeMessages, kShortText);
  if (!l.ok()) {
    state.SkipWithError("the area could not be written");
    return;
  }
  Figures f;
  for (auto _ : state) {
    f = measure(l, false);
    state.SetIterationTime(f.seconds);
  }
  const double per = f.seconds / kLargeMessages;
  const double times = gPerMessage > 0 ? per / gPerMessage : 0;
  state.counters["msgs/s"] = kLargeMessages / f.seconds;
  state.counters["x_per_message"] = times;
  std::printf("link of %d Squish messages with short texts: %.3f s, %.2fx the cost per message of %d (goal at most "
              "%.1fx: %s), peak %.1f MB beyond the index; no file written the second time: %s\n",
              kLargeMessages, f.seconds, times, kMessages, kGoalLargePerMessage,
              goal(times > 0 && times <= kGoalLargePerMessage), f.peakMb, f.untouched ? "yes" : "NO");
  printBenchLine("link-1m", {kLargeMessages / f.seconds, -1, f.peakMb, -1},
                 {{GoalKind::kTimesAtMost, kGoalLargePerMessage, times, "per-message"}});
}

void BM_LinkMsg(benchmark::State& state) {
  LinkLoad l("msg", qv::BaseType::kMsg, kMsgMessages, kTextSize);
  if (!l.ok()) {
    state.SkipWithError("the area could not be written");
    return;
  }
  Figures f;
  for (auto _ : state) {
    f = measure(l, true);
    state.SetIterationTime(f.seconds);
  }
  state.counters["msgs/s"] = kMsgMessages / f.seconds;
  state.counters["x_floor"] = f.ratio;
  std::printf("link of %d *.MSG messages: %.3f s against a floor of %.3f s (%.2fx), peak %.1f MB; a second link "
              "%.1f%% of the first, no file written: %s\n",
              kMsgMessages, f.seconds, f.floor, f.ratio, f.peakMb, 100 * f.second, f.untouched ? "yes" : "NO");
}

// Long texts between the frames: a LINK reads the headers and control
// information of the frames and skips the texts, so that it costs about
// what reading the base once does, the run's own start and end included.
void BM_LinkLongTexts(benchmark::State& state) {
  LinkLoad l("long", qv::BaseType::kSquish, kLongMessages, kLongText);
  if (!l.ok()) {
    state.SkipWithError("the area could not be written");
    return;
  }
  Figures f;
  for (auto _ : state) {
    f = measure(l, true);
    state.SetIterationTime(f.seconds);
  }
  if (!f.complete) state.SkipWithError("the link did not link the area");
  state.counters["msgs/s"] = kLongMessages / f.seconds;
  state.counters["read_floor_s"] = f.readFloor;
  std::printf("link of %d Squish messages with %zu-byte texts: %.3f s, a second link %.3f s, against reading the base "
              "once in %.3f s (%.2fx); no file written the second time: %s\n",
              kLongMessages, kLongText, f.seconds, f.secondSeconds, f.readFloor,
              f.readFloor > 0 ? f.secondSeconds / f.readFloor : 0.0, f.untouched ? "yes" : "NO");
}

BENCHMARK(BM_LinkSquish)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkLargeSquish)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
[[maybe_unused]] const bool kMsgForm = registerForComparison("BM_LinkMsg", BM_LinkMsg);
[[maybe_unused]] const bool kLongForm = registerForComparison("BM_LinkLongTexts", BM_LinkLongTexts);

}  // namespace
