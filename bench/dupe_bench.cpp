// The duplicate check on the toss benchmark's load (20,000 echomail
// messages: 200 packets of 100, 2 KB texts, 50 Squish areas, each message
// copied to two links; caches on, the inbound copied and synced before each
// run). Five interleaved rounds, medians reported:
//   - the toss without the check, then with DupeHistory 200000 on a
//     history that holds 200,000 other keys already: the slowdown and the
//     peak memory per key of the check;
//   - the same inbound tossed a second time into the checked system: every
//     message a duplicate, nothing written but the dupe area and the
//     history.
// Where crashmail is installed it tosses the same load as in the toss
// benchmark (its bad area a *.MSG directory) with its dupe check moving
// duplicates to its bad area, first and second time, once each (its
// runs take most of this benchmark's time: a run of three made it take a
// minute). Its dupe buffer holds no more than 65,536 messages whatever its
// DUPEFILE says (measured: with more in the file it catches none of a
// second delivery), so its file is sized 220,000 as asked but prefilled
// with 45,536 other messages, the most that still leaves room for the load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "area/dupehistory.h"
#include "runbench.h"

namespace {

using namespace qvbench;

constexpr int kPackets = 200;
constexpr int kMessagesPerPacket = 100;
constexpr int kMessages = kPackets * kMessagesPerPacket;
constexpr int kAreas = 50;
constexpr int kRounds = 5;
constexpr uint32_t kHistory = 200000;
constexpr int kCrashmailPrefill = 65536 - kMessages;

std::string areaTag(int i) { return "BENCH.AREA" + std::to_string(i); }

// The load, the prefilled histories, and the systems made from them.
class Load {
 public:
  Load() {
    iRoot = scratchPath("qv-dupe-bench-" + std::to_string(getpid()));
    fs::remove_all(iRoot);
    fs::create_directories(iRoot / "inbound");
    fs::create_directories(iRoot / "other");
    std::string areas;
    for (int i = 0; i < kAreas; ++i) {
      if (i) areas += ',';
      areas += areaTag(i);
    }
    // The toss benchmark's load.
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
    iOk = iOk && int(iInbound.size()) == kPackets;
    // Our history: 200,000 keys of other messages.
    std::mt19937_64 rnd(42);
    std::vector<uint64_t> keys(kHistory);
    for (uint64_t& k : keys) k = rnd() | 1;
    qv::DupeHistory history((iRoot / "history.dup").string(), kHistory);
    iOk = iOk && history.write(keys);
  }
  ~Load() { fs::remove_all(iRoot); }

  bool ok() const { return iOk; }
  uint64_t inboundBytes() const { return iInboundBytes; }

  // A fresh system in root()/sys, the check on (with the prefilled
  // history) or off, the inbound in secin.
  fs::path freshQuorvel(bool check) {
    fs::path sys = iRoot / "sys";
    fs::remove_all(sys);
    for (const char* d : {"secin", "in", "out", "out.sq", "msg"}) fs::create_directories(sys / d);
    std::string cfg =
        "Address 2:240/1\ninbound in\nsecinbound secin\noutbound out\nPacketPause 0\nsquishcache\noutboundcache\n"
        "Node 2:240/5 -pwd:SECRET\nNode 2:240/7 -pwd:SEVEN\nNode 2:240/9 -pwd:NINE\n"
        "DUPEAREA DUPES msg/dupes -$\n";
    if (check) {
      cfg += "DupeHistory " + std::to_string(kHistory) + "\n";
      fs::copy_file(iRoot / "history.dup", sys / qv::kDupeHistoryName);
    }
    writeText(sys / "QUORVEL.CFG", cfg);
    std::string areas;
    for (int i = 0; i < kAreas; ++i)
      areas += "ECHOAREA " + areaTag(i) + " msg/a" + std::to_string(i) + " -$ 2:240/5 7 9\n";
    writeText(sys / "areas.cfg", areas);
    putInbound(sys / "secin");
    return sys;
  }

  // Crashmail's system with its dupe file prefilled, the inbound in.
  fs::path freshCrashmail() {
    fs::path sys = iRoot / "cm";
    fs::remove_all(sys);
    for (const char* d : {"in", "out", "tmp", "pkt", "msg/net", "msg/bad"}) fs::create_directories(sys / d);
    std::string cfg = crashmailSettings(sys);
    const std::string dupeLine = "DUPEFILE " + quoted(sys / "dupes") + " 200\nDUPEMODE IGNORE\n";
    cfg.replace(cfg.find(dupeLine), dupeLine.size(), "DUPEFILE " + quoted(sys / "dupes") + " 220000\nDUPEMODE BAD\n");
    cfg += "NODE 2:240/5.0 \"\" \"SECRET\"\nNODE 2:240/7.0 \"\" \"SEVEN\"\nNODE 2:240/9.0 \"\" \"NINE\"\n"
           "NETMAIL \"NETMAIL\" 2:240/1.0 MSG " + quoted(sys / "msg/net") + "\nAREA \"BAD\" 2:240/1.0 MSG " +
           quoted(sys / "msg/bad") + "\nAREA \"OTHER.AREA\" 2:240/1.0\n";
    for (int i = 0; i < kAreas; ++i)
      cfg += "AREA \"" + areaTag(i) + "\" 2:240/1.0 JAM " + quoted(sys / ("msg/a" + std::to_string(i))) +
             "\nEXPORT 2:240/5.0 2:240/7.0 2:240/9.0\n";
    writeText(sys / "cm.prefs", cfg);
    if (!fs::exists(iRoot / "cm-dupes")) {
      // Other messages through a pass-through area: only its dupe file keeps
    // them.
      run({bin("qvgen"), "--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--messages",
           std::to_string(kCrashmailPrefill), "--areas", "OTHER.AREA", "--body", "10", "--seed", "9",
           (sys / "in").string()},
          iRoot);
      run({"/bin/sh", "-c", "exec crashmail SETTINGS cm.prefs TOSS"}, sys);
      fs::copy_file(sys / "dupes", iRoot / "cm-dupes");
    }
    fs::remove(sys / "dupes");
    fs::copy_file(iRoot / "cm-dupes", sys / "dupes");
    putInbound(sys / "in");
    return sys;
  }

  // The inbound copied in and synced, so that the run starts with nothing
  // of it left to write back.
  void putInbound(const fs::path& to) {
    for (const std::string& name : iInbound) fs::copy_file(iRoot / "inbound" / name, to / name);
    int dir = open(to.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
      syncfs(dir);
      close(dir);
    }
  }

 private:
  fs::path iRoot;
  bool iOk = false;
  std::vector<std::string> iInbound;
  uint64_t iInboundBytes = 0;
};

// crashmail on its fresh system, then the same inbound again: its msgs/s
// both times, 0 when it is not installed.
struct CrashmailFigures {
  double first = 0, again = 0;
};

CrashmailFigures crashmailFigures(Load& l) {
  CrashmailFigures f;
  if (std::system("command -v crashmail >/dev/null 2>&1") != 0) return f;
  fs::path sys = l.freshCrashmail();
  f.first = kMessages / run({"/bin/sh", "-c", "exec crashmail SETTINGS cm.prefs TOSS"}, sys).seconds;
  l.putInbound(sys / "in");
  f.again = kMessages / run({"/bin/sh", "-c", "exec crashmail SETTINGS cm.prefs TOSS"}, sys).seconds;
  return f;
}

void BM_DupeCheck(benchmark::State& state) {
  static Load l;
  if (!l.ok()) {
    state.SkipWithError("the load or the history could not be made");
    return;
  }
  std::vector<double> plain, checked, again;
  long plainKb = 0, checkedKb = 0, againKb = 0;
  bool complete = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Which goes first alternates, so that neither always follows the
      // other's writing.
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (round % 2 == 0)) {
          fs::path sys = l.freshQuorvel(false);
          Child p = run({bin("quorvel"), "toss"}, sys);
          complete = complete && p.status == 0 && fs::is_empty(sys / "secin");
          plain.push_back(p.seconds);
          plainKb = std::max(plainKb, p.peakKb);
          continue;
        }
        fs::path sys = l.freshQuorvel(true);
        Child c = run({bin("quorvel"), "toss"}, sys);
        complete = complete && c.status == 0 && fs::is_empty(sys / "secin");
        checked.push_back(c.seconds);
        checkedKb = std::max(checkedKb, c.peakKb);
        // The same inbound again into the system that has it now.
        l.putInbound(sys / "secin");
        Child a = run({bin("quorvel"), "toss"}, sys);
        complete = complete && a.status == 0 && fs::is_empty(sys / "secin");
        again.push_back(a.seconds);
        againKb = std::max(againKb, a.peakKb);
      }
    }
    state.SetIterationTime(median(checked));
  }
  if (!complete) state.SkipWithError("a toss left packets in the inbound");
  const CrashmailFigures cm = crashmailFigures(l);

  const double tPlain = median(plain), tChecked = median(checked), tAgain = median(again);
  const double slowdown = tChecked / tPlain;
  const double bytesPerKey = double(checkedKb - plainKb) * 1024 / kHistory;
  const double msgs = kMessages / tChecked, msgsAgain = kMessages / tAgain;
  const double mb = double(l.inboundBytes()) / 1e6;
  state.counters["msgs/s"] = msgs;
  state.counters["slowdown"] = slowdown;
  state.counters["bytes/key"] = bytesPerKey;
  state.counters["again_msgs/s"] = msgsAgain;
  std::printf("toss without the check %.3f s (%.0f msgs/s, peak %.1f MB); with DupeHistory %u on a full history "
              "%.3f s (%.0f msgs/s, peak %.1f MB): %.3fx [goal 1.10x: %s], %.1f bytes a key [goal 16: %s]\n",
              tPlain, kMessages / tPlain, double(plainKb) / 1024, unsigned(kHistory), tChecked, msgs,
              double(checkedKb) / 1024, slowdown, slowdown <= 1.10 ? "met" : "not met", bytesPerKey,
              bytesPerKey <= 16 ? "met" : "not met");
  std::printf("the same inbound again, every message a duplicate: %.3f s (%.0f msgs/s, peak %.1f MB)\n", tAgain,
              msgsAgain, double(againKb) / 1024);
  if (cm.first > 0)
    std::printf("crashmail with its dupe check: %.0f msgs/s the first time, %.0f the second; quorvel is %.1fx and "
                "%.1fx as fast [goal 5x: %s, %s]\n",
                cm.first, cm.again, msgs / cm.first, msgsAgain / cm.again, msgs >= 5 * cm.first ? "met" : "not met",
                msgsAgain >= 5 * cm.again ? "met" : "not met");

  const BenchFigures checkedFigures{msgs, mb / tChecked, double(checkedKb) / 1024, -1};
  const BenchFigures againFigures{msgsAgain, mb / tAgain, double(againKb) / 1024, -1};
  const Goal slower{GoalKind::kSecondsAtMost, 1.10 * tPlain, tChecked, "1.10x-unchecked"};
  const Goal perKey{GoalKind::kBytesAtMost, 16, bytesPerKey, "per-key"};
  if (cm.first > 0) {
    printBenchLine("toss-dupecheck", checkedFigures,
                   {slower, perKey, {GoalKind::kMsgsPerSecondAtLeast, 5 * cm.first, msgs, "5x-crashmail"}});
    printBenchLine("toss-dupes-again", againFigures,
                   {{GoalKind::kMsgsPerSecondAtLeast, 5 * cm.again, msgsAgain, "5x-crashmail"}});
  } else {
    printBenchLine("toss-dupecheck", checkedFigures, {slower, perKey});
    printBenchLine("toss-dupes-again", againFigures, {});
  }
}

BENCHMARK(BM_DupeCheck)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
