// Reading and writing a 20 MB packet of 10,000 echomail messages (2 KB
// bodies, a dozen control lines, three SEEN-BY lines and a PATH line each).
// Prints bytes per second, allocations per message and the peak resident
// memory of the process, which does not grow with the packet. The table's
// line gives the reading: messages and MB per second (no goal).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include "packet/pktfile.h"
#include "packet/pktmsg.h"
#include "platform/env.h"
#include "runbench.h"

namespace {

std::atomic<long> gAllocs{0};

// Peak resident memory of the process, in KB.
long peakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

// Counts allocations, to show that their number per message does not grow.
// (GCC takes the malloc behind the replaced operator new for a mismatch.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
  ++gAllocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qv {
namespace {

constexpr int kMessages = 10000;

// A fresh directory for the packets of one run, removed at its end.
// QV_BENCH_DIR puts it elsewhere (a tmpfs shows the cost without the file
// system's).
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("QV_BENCH_DIR");
    std::random_device rd;
    for (int i = 0; i < 100 && iPath.empty(); ++i) {
      std::string p = std::string(base ? base : "/tmp") + "/qv-packet-bench-" + std::to_string(rd());
      if (Env::host().makePrivateDir(p)) iPath = p;
    }
    if (iPath.empty()) std::abort();
  }
  ~ScratchDir() { Env::host().removeTree(iPath); }
  const std::string& path() const { return iPath; }

 private:
  std::string iPath;
};

const std::string& benchDir() {
  static ScratchDir dir;
  return dir.path();
}

void fillMessage(PackedMessage& m, int i) {
  m.iHeader.setFrom("Some Sender Name");
  m.iHeader.setTo("All");
  m.iHeader.setSubject("A subject line of a usual length");
  m.iHeader.iOrig = RawAddr{2, 240, 5, 0};
  m.iHeader.iDest = RawAddr{2, 241, 1, 0};
  m.iAreaTag = "BENCH.ECHO";
  m.setControlInfo("");
  m.addAreaLine();
  m.addControlLine("MSGID: 2:240/5 " + std::to_string(10000000 + i));
  m.addControlLine("REPLY: 2:241/1 12345678");
  m.addControlLine("PID: Quorvel 1.0");
  m.addControlLine("TID: Quorvel 1.0");
  m.addControlLine("CHRS: CP850 2");
  m.addControlLine("TZUTC: 0100");
  m.addControlLine("NOTE: a control line of some length");
  m.addControlLine("X-ONE: some value");
  m.addControlLine("X-TWO: some value");
  m.addControlLine("X-THREE: some value");
  m.addControlLine("X-FOUR: some value");
  m.iBody.clear();
  while (m.iBody.size() < 2000) m.iBody += "A line of the message text, of a usual length for a line.\r";
  m.iBody += " * Origin: The benchmark system (2:240/5)";
  m.clearSeenByPath();
  // Three SEEN-BY lines: about 30 addresses over a few nets.
  for (int k = 0; k < 30; ++k) m.addSeenBy(NetAddr(2, static_cast<uint16_t>(240 + k / 6), static_cast<uint16_t>(1 + k * 7), 0));
  for (int k = 0; k < 5; ++k) m.addPath(NetAddr(2, static_cast<uint16_t>(240 + k), 5, 0));
}

std::string makePacket(const std::string& name, bool withSeenBy) {
  {
    std::string p = benchDir() + "/" + name;
    Env::get().remove(p);
    PacketFile w;
    w.newHeader();
    w.setOrigin(NetAddr(2, 240, 5, 0));
    w.setDestination(NetAddr(2, 241, 1, 0));
    if (!w.openForWriting(p)) std::abort();
    PackedMessage m;
    for (int i = 0; i < kMessages; ++i) {
      fillMessage(m, i);
      if (!withSeenBy) {
        m.clearSeenByPath();
        // The same size without the addresses.
        m.iBody.append(200, 'x');
      }
      if (!writePackedMessage(w, m)) std::abort();
    }
    w.close();
    return p;
  }
}

const std::string& inputPacket() {
  static std::string path = makePacket("in.pkt", true);
  return path;
}

void report(benchmark::State& state, int64_t bytes, long allocs, long messages) {
  state.SetBytesProcessed(bytes);
  state.counters["allocs_per_msg"] = static_cast<double>(allocs) / static_cast<double>(messages);
  state.counters["peak_rss_KB"] = static_cast<double>(peakRssKb());
}

qvbench::LineAtExit& line() {
  static qvbench::LineAtExit l("packet");
  return l;
}

// The reading of the packet at path; its figures are the table's when
// forTable.
void readPacket(benchmark::State& state, const std::string& path, bool forTable) {
  line();
  int64_t size = Env::get().fileSize(path);
  int64_t bytes = 0;
  long messages = 0;
  gAllocs = 0;
  const double t0 = qvbench::now();
  for (auto _ : state) {
    PacketFile r;
    if (!r.openForReading(path)) std::abort();
    PackedMessage m;
    int n = 0;
    while (readPackedMessage(r, m).iOutcome == ReadOutcome::kMessage) ++n;
    if (n != kMessages) std::abort();
    benchmark::DoNotOptimize(m.iBody.data());
    bytes += size;
    messages += n;
  }
  const double seconds = qvbench::now() - t0;
  report(state, bytes, gAllocs.load(), messages);
  if (forTable && seconds > 0) line().figures() = {double(messages) / seconds, double(bytes) / 1e6 / seconds, -1, -1};
}

void BM_ReadPacket(benchmark::State& state) { readPacket(state, inputPacket(), true); }
BENCHMARK(BM_ReadPacket)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// For comparison: messages of the same size without SEEN-BY and PATH lines,
// which shows what the address tree of each message costs.
void BM_ReadPacketWithoutSeenBy(benchmark::State& state) {
  static std::string path = makePacket("plain.pkt", false);
  readPacket(state, path, false);
}
BENCHMARK(BM_ReadPacketWithoutSeenBy)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_WritePacket(benchmark::State& state) {
  std::string out = benchDir() + "/out.pkt";
  PackedMessage m;
  fillMessage(m, 1);
  const std::string control = m.controlInfo();
  const NetAddr seen(2, 240, 1, 0);  // already in SEEN-BY
  int64_t bytes = 0;
  long messages = 0;
  gAllocs = 0;
  for (auto _ : state) {
    Env::get().remove(out);
    PacketFile w;
    w.newHeader();
    if (!w.openForWriting(out)) std::abort();
    for (int i = 0; i < kMessages; ++i) {
      // Every message its own texts, as after tossing: its control lines
      // set and a SEEN-BY address added.
      m.setControlInfo(control);
      m.addSeenBy(seen);
      if (!writePackedMessage(w, m)) std::abort();
    }
    w.close();
    bytes += static_cast<int64_t>(w.size());
    messages += kMessages;
  }
  report(state, bytes, gAllocs.load(), messages);
}
BENCHMARK(BM_WritePacket)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// The tosser's pattern: read each message and write it to a new packet.
void BM_CopyPacket(benchmark::State& state) {
  const std::string& path = inputPacket();
  std::string out = benchDir() + "/copy.pkt";
  int64_t size = Env::get().fileSize(path);
  int64_t bytes = 0;
  long messages = 0;
  gAllocs = 0;
  for (auto _ : state) {
    Env::get().remove(out);
    PacketFile r, w;
    if (!r.openForReading(path)) std::abort();
    w.newHeader();
    if (!w.openForWriting(out)) std::abort();
    PackedMessage m;
    int n = 0;
    while (readPackedMessage(r, m).iOutcome == ReadOutcome::kMessage) {
      if (!writePackedMessage(w, m)) std::abort();
      ++n;
    }
    w.close();
    if (n != kMessages) std::abort();
    bytes += size;
    messages += n;
  }
  report(state, bytes, gAllocs.load(), messages);
}
BENCHMARK(BM_CopyPacket)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace
}  // namespace qv
