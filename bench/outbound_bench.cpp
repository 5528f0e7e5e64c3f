// Writing 20,000 echomail copies (400 messages of about 2.5 KB, each for 50
// links) through writeToOutbound, with and without outboundcache, and
// PACKing the 50 packets they fill with a real zip. Prints packet bytes
// per second for the writing; for PACK its own time per packet, with the
// archiver's time apart. The table's line gives the writing with
// outboundcache: copies and MB of packets per second (no goal).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/areas.h"
#include "config/sysconfig.h"
#include "msgbench.h"
#include "outbound/outbound.h"
#include "packet/pktmsg.h"
#include "platform/env.h"
#include "log/log.h"
#include "runbench.h"

namespace qv {
namespace {

// Drives Outbound through its two stages, writing packets and packing them. System builds a
// configuration with 50 links and a zip archiver, and writeCopies sends every message to every
// link, then flushes and completes the packets in the out.sq directory. BM_WriteToOutbound times
// that stage, while BM_Pack does it with the timer paused and times packOutbound. For the second,
// TimedEnv stands in as the environment and measures the archiver commands, so that their time can
// be subtracted.
constexpr int kMessages = 400;
constexpr int kLinks = 50;

// The console words ("NORMAL" for every copy) go to /dev/null while a
// benchmark runs; the figures still reach the terminal.
class QuietConsole {
 public:
  QuietConsole() {
    // Text already buffered belongs to the real console and must go out before descriptor 1 is
    // redirected.
    std::fflush(stdout);
    iSaved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietConsole() {
    // Flushed before descriptor 1 is restored, otherwise output buffered during the run would
    // appear on the terminal.
    std::fflush(stdout);
    ::dup2(iSaved, 1);
    ::close(iSaved);
  }

 private:
  int iSaved;
};

// Counts the time spent in archiver commands.
class TimedEnv : public EnvWrapper {
 public:
  TimedEnv() : EnvWrapper(Env::host()) {}
  // Passes the command on to the wrapped environment and returns its result unchanged. The elapsed
  // wall time and the count grow whatever the result is.
  int runCommand(const std::string& l, const std::string& w = "") override {
    auto start = std::chrono::steady_clock::now();
    int r = EnvWrapper::runCommand(l, w);
    iArchiverSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++iCommands;
    return r;
  }
  double iArchiverSeconds = 0;
  int iCommands = 0;
};

void fillMessage(PackedMessage& m, int i) {
  m.iHeader.setFrom("Some Sender Name");
  m.iHeader.setTo("All");
  m.iHeader.setSubject("A subject line of a usual length");
  m.iHeader.setDateText("05 Mar 24  14:03:26");
  m.iHeader.iOrig = RawAddr{2, 240, 5, 0};
  m.iAreaTag = "BENCH.ECHO";
  // writeCopies refills the same PackedMessage 400 times, so control lines, body, SEEN-BY and PATH
  // are each reset before new content is added.
  m.setControlInfo("");
  // The number differs for each message and stays at eight digits: 10000000 to 10000399.
  m.addControlLine("MSGID: 2:240/5 " + std::to_string(10000000 + i));
  m.addControlLine("REPLY: 2:241/1 12345678");
  m.addControlLine("PID: Quorvel 1.0");
  m.addControlLine("TZUTC: 0100");
  m.addAreaLine();
  m.iBody.clear();
  while (m.iBody.size() < 2000) m.iBody += "A line of the message text, of a usual length for a line.\r";
  // The loop stops at the first whole line past the limit: 35 lines of 58 bytes, 2030 bytes,
  // before this line is added.
  m.iBody += " * Origin: The benchmark system (2:240/5)";
  m.clearSeenByPath();
  // Every link of the area is in SEEN-BY, as a toss adds them before the copies go.
  for (int k = 0; k < kLinks; ++k) m.addSeenBy(NetAddr(2, 240, static_cast<uint16_t>(100 + k), 0));
  for (int k = 0; k < 4; ++k) m.addPath(NetAddr(2, static_cast<uint16_t>(240 + k), 5, 0));
  // The last PATH entry is the system's own address, the one System sets as iMainAddress.
  m.addPath(NetAddr(2, 240, 1, 0));
}

struct System {
  explicit System(const std::string& dir, bool cache) {
    cfg.iMainAddress = NetAddr(2, 240, 1, 0);
    cfg.iAkas.insert(std::make_unique<NetAddr>(cfg.iMainAddress));
    cfg.iOutbound = joinPath(dir, "out");
    cfg.iOutboundCache = cache ? 1 : 0;
    for (int k = 0; k < kLinks; ++k) {
      // These 50 addresses, 2:240/100 to 2:240/149, are worked out again in fillMessage and
      // writeCopies. All three places have to agree.
      findOrCreateNode(cfg.iLinks, NetAddr(2, 240, static_cast<uint16_t>(100 + k), 0)).setPacketPassword("SECRET");
    }
    // The name must match iDefaultPacker below.
    auto zip = std::make_unique<ArchiverDef>("ZIP");
    zip->iAdd = "zip -j -q %a %f";
    cfg.iArchivers.insert(std::move(zip));
    cfg.iDefaultPacker = "ZIP";
    Env::host().makeDirs(joinPath(dir, "out"));
    // The benchmarks delete this directory before each run, so it is created anew here.
    // writeCopies looks for the finished packets in it.
    Env::host().makeDirs(joinPath(dir, "out.sq"));
  }
  SystemConfig cfg;
  Area area{"BENCH.ECHO"};
};

// The 20,000 copies; the packet bytes written.
int64_t writeCopies(Outbound& out, System& sys) {
  PackedMessage m;
  for (int i = 0; i < kMessages; ++i) {
    fillMessage(m, i);
    for (int k = 0; k < kLinks; ++k) {
      if (!out.writeToOutbound(m, sys.area, NetAddr(2, 240, static_cast<uint16_t>(100 + k), 0), PacketKind::kBundled))
        std::abort();
    }
  }
  if (!out.flush()) std::abort();
  out.reloadPacketRegistry();  // closes and completes every packet
  int64_t bytes = 0;
  const std::string work = *sys.cfg.iOutbound + ".sq";
  for (const DirEntry& e : Env::host().listDir(work)) bytes += Env::host().fileSize(joinPath(work, e.name));
  return bytes;
}

qvbench::LineAtExit& line() {
  static qvbench::LineAtExit l("outbound");
  return l;
}

void BM_WriteToOutbound(benchmark::State& state) {
  line();
  const bool cache = state.range(0) != 0;
  qvbench::BenchDir dir("qv-outbound-bench");
  double seconds = 0;
  int64_t bytes = 0;
  {
    QuietConsole quiet;
    openLog(joinPath(dir.path(), "qv.log"));
    for (auto _ : state) {
      state.PauseTiming();
      Env::host().removeTree(joinPath(dir.path(), "out.sq"));
      System sys(dir.path(), cache);
      Outbound out(sys.cfg);
      out.reloadPacketRegistry();
      state.ResumeTiming();
      const double t0 = qvbench::now();
      bytes += writeCopies(out, sys);
      seconds += qvbench::now() - t0;
    }
    closeLog();
  }
  if (cache && seconds > 0)
    line().figures() = {double(state.iterations()) * kMessages * kLinks / seconds, double(bytes) / 1e6 / seconds,
                        -1, -1};
  state.SetBytesProcessed(bytes);
  state.counters["copies"] = kMessages * kLinks;
}
BENCHMARK(BM_WriteToOutbound)->Arg(0)->Arg(1)->ArgName("outboundcache")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pack(benchmark::State& state) {
  qvbench::BenchDir dir("qv-pack-bench");
  QuietConsole quiet;
  openLog(joinPath(dir.path(), "qv.log"));
  TimedEnv env;
  // Declared after env and therefore destroyed before it, so the installed environment outlives
  // its use.
  ScopedEnv scoped(env);
  double total = 0;
  int packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Env::host().removeTree(joinPath(dir.path(), "out"));
    Env::host().removeTree(joinPath(dir.path(), "out.sq"));
    System sys(dir.path(), true);
    Outbound out(sys.cfg);
    out.reloadPacketRegistry();
    writeCopies(out, sys);
    // Reset after the packets are written, so that only commands started by packOutbound count.
    env.iArchiverSeconds = 0;
    env.iCommands = 0;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    out.packOutbound();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (env.iCommands != kLinks) std::abort();  // one bundle per packet
    // Keeps the program's own share. If packing takes 1.2 seconds and zip 1.0 of them, 0.2 seconds
    // over 50 packets make 4 ms per packet.
    total += seconds - env.iArchiverSeconds;
    packets += env.iCommands;
    // Set anew in each run and so shows the last one, while own_ms_per_packet is taken over all
    // runs.
    state.counters["archiver_ms_per_packet"] = 1000.0 * env.iArchiverSeconds / env.iCommands;
    state.ResumeTiming();
  }
  closeLog();
  state.counters["own_ms_per_packet"] = packets ? 1000.0 * total / packets : 0;
}
BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace qv
