// What the benchmarks of whole runs share: a scratch directory, starting a
// program as a child and timing it with its peak memory, medians, the I/O
// floor of a load (reading its input once, writing the files a run left in
// 1 MiB writes), crashmail on the same load for comparison, and the BENCH
// line each benchmark prints for the table that bench/run-all ends with.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qvbench {

namespace fs = std::filesystem;

constexpr size_t kFloorChunk = 1 << 20;

inline std::string bin(const std::string& name) { return std::string(QV_BIN_DIR) + "/" + name; }

// Whether the runs that are printed for comparison only (caches off, the
// *.MSG forms, crashmail beside a run without a goal) are wanted too:
// QV_BENCH_ALL set, as `make bench-all` does. Every goal is measured
// without them.
inline bool benchAll() {
  const char* all = std::getenv("QV_BENCH_ALL");
  return all && *all && std::string(all) != "0";
}

// Registers a benchmark that is printed for comparison only, as the
// benchmarks of whole runs are (one iteration, timed by hand), when
// benchAll(); placed where its BENCHMARK line would be, it runs in that
// order.
inline bool registerForComparison(const char* name, void (*fn)(benchmark::State&)) {
  if (!benchAll()) return false;
  benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  return true;
}

// name under QV_BENCH_DIR, or under the temporary directory when that is
// not set.
inline fs::path scratchPath(const std::string& name) {
  const char* base = std::getenv("QV_BENCH_DIR");
  return (base ? fs::path(base) : fs::temp_directory_path()) / name;
}

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Child {
  double seconds = 0;
  long peakKb = 0;
  int status = -1;
};

// Runs argv in dir with standard output and error to /dev/null.
inline Child run(const std::vector<std::string>& argv, const std::string& dir) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  double t0 = now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    unsetenv("QUORVEL");
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  c.seconds = now() - t0;
  c.peakKb = use.ru_maxrss;
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

inline void writeText(const fs::path& p, const std::string& text) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// What becomes of a file once read: a tosser deletes its inbound.
enum class AfterRead { kKeep, kRemove };

// Reads every file once in 1 MiB reads.
inline void readFiles(const std::vector<fs::path>& files, AfterRead after = AfterRead::kKeep) {
  std::vector<char> buf(kFloorChunk);
  for (const fs::path& p : files) {
    int fd = open(p.c_str(), O_RDONLY);
    while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
    }
    if (fd >= 0) close(fd);
    if (after == AfterRead::kRemove) unlink(p.c_str());
  }
}

// The directories the files below dir go into, made before the timing.
inline void makeParents(const fs::path& dir, const std::vector<std::pair<fs::path, uint64_t>>& files) {
  for (const auto& [name, size] : files) fs::create_directories((dir / name).parent_path());
}

// Writes files of these names (relative to dir, whose directories are
// there) and sizes in 1 MiB writes.
inline void writeFiles(const fs::path& dir, const std::vector<std::pair<fs::path, uint64_t>>& files) {
  std::vector<char> buf(kFloorChunk, 'x');
  for (const auto& [name, size] : files) {
    int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint64_t done = 0; done < size;) {
      size_t n = size_t(std::min<uint64_t>(kFloorChunk, size - done));
      if (write(fd, buf.data(), n) != ssize_t(n)) break;
      done += n;
    }
    close(fd);
  }
}

// The path, in double quotes, as crashmail's settings take it.
inline std::string quoted(const fs::path& p) {
  std::string q(1, '"');
  q += p.string();
  q += '"';
  return q;
}

// The settings of a crashmail system in sys at 2:240/1 with its directories
// and files there; the caller adds the nodes and the areas.
inline std::string crashmailSettings(const fs::path& sys) {
  return "SYSOP \"Bench\"\nLOGFILE " + quoted(sys / "cm.log") + "\nLOGLEVEL 1\nDUPEFILE " + quoted(sys / "dupes") +
         " 200\nDUPEMODE IGNORE\nDEFAULTZONE 2\nINBOUND " + quoted(sys / "in") + "\nOUTBOUND " + quoted(sys / "out") +
         "\nTEMPDIR " + quoted(sys / "tmp") + "\nCREATEPKTDIR " + quoted(sys / "tmp") + "\nPACKETDIR " +
         quoted(sys / "pkt") + "\nSTATSFILE " + quoted(sys / "stats") + "\nAKA 2:240/1.0\nDOMAIN \"FidoNet\"\n";
}

// crashmail with these words (after SETTINGS cm.prefs) three times an
// iteration, each in a system fresh() makes anew, on a load of messages:
// its msgs/s, and quorvel's multiple of it where quorvel's msgs/s is known
// (above 0). Returns crashmail's msgs/s, 0 when it is not installed (the
// benchmark is skipped).
template <class Fresh>
double crashmailBench(benchmark::State& state, Fresh fresh, const std::string& words, int messages,
                      double quorvelMsgsPerSecond) {
  if (std::system("command -v crashmail >/dev/null 2>&1") != 0) {
    state.SkipWithError("crashmail is not installed");
    return 0;
  }
  std::vector<double> times;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      fs::path sys = fresh();
      Child c = run({"/bin/sh", "-c", "exec crashmail SETTINGS cm.prefs " + words}, sys);
      times.push_back(c.seconds);
    }
    state.SetIterationTime(median(times));
  }
  const double msgs = messages / median(times);
  state.counters["msgs/s"] = msgs;
  if (quorvelMsgsPerSecond > 0) state.counters["quorvel_x"] = quorvelMsgsPerSecond / msgs;
  return msgs;
}

// What a goal bounds, and which way: the table names it in each row.
enum class GoalKind {
  kMsgsPerSecondAtLeast,
  kTimesFloorAtMost,
  kSecondsAtMost,
  kPeakMbAtMost,
  kBytesAtMost,
  // A multiple of another program's or load's figure (what of, in iOf).
  kTimesAtLeast,
  kTimesAtMost,
};

struct Goal {
  GoalKind iKind;
  double iLimit;
  double iMeasured;
  // One word for what is measured, where the kind alone does not say.
  const char* iOf = nullptr;
};

// A benchmark's figures; below 0 where it has none of that kind.
struct BenchFigures {
  double iMsgsPerSecond = -1;
  double iMbPerSecond = -1;
  double iPeakMb = -1;
  double iTimesFloor = -1;
};

// One line for the table: "BENCH name msgs/s MB/s peak-MB x_floor goal",
// "-" for a figure not measured; the goal is "-" or comma-separated
// measure:value<=limit (or >=), the measure perhaps with what it is of in
// brackets, so bench/run-all can mark it without knowing the benchmark.
// name is one word.
inline void printBenchLine(const std::string& name, const BenchFigures& f, std::initializer_list<Goal> goals) {
  auto figure = [](double v, const char* format) {
    if (v < 0) return std::string("-");
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return std::string(text);
  };
  std::string goal;
  for (const Goal& g : goals) {
    const char* what = "s";
    const char* op = "<=";
    switch (g.iKind) {
      case GoalKind::kMsgsPerSecondAtLeast: what = "msgs/s"; op = ">="; break;
      case GoalKind::kTimesFloorAtMost: what = "x_floor"; break;
      case GoalKind::kSecondsAtMost: what = "s"; break;
      case GoalKind::kPeakMbAtMost: what = "peak-MB"; break;
      case GoalKind::kBytesAtMost: what = "bytes"; break;
      case GoalKind::kTimesAtLeast: what = "x"; op = ">="; break;
      case GoalKind::kTimesAtMost: what = "x"; break;
    }
    if (!goal.empty()) goal += ',';
    goal += what;
    if (g.iOf) goal += std::string("(") + g.iOf + ")";
    // A measured value may be below 0 (a difference of two times).
    auto value = [](double v) {
      char text[32];
      std::snprintf(text, sizeof text, v >= 1000 ? "%.0f" : "%.4g", v);
      return std::string(text);
    };
    goal += ':' + value(g.iMeasured) + op + value(g.iLimit);
  }
  std::printf("BENCH %s %s %s %s %s %s\n", name.c_str(), figure(f.iMsgsPerSecond, "%.0f").c_str(),
              figure(f.iMbPerSecond, "%.1f").c_str(), figure(f.iPeakMb, "%.1f").c_str(),
              figure(f.iTimesFloor, "%.2f").c_str(), goal.empty() ? "-" : goal.c_str());
  std::fflush(stdout);
}

// The peak resident memory of this process so far, in MB.
inline double ownPeakMb() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return double(use.ru_maxrss) / 1024;
}

// The one BENCH line of a program of library benchmarks, whose figures
// its benchmarks fill in as they run: printed when the program ends, after
// all of them, and only if one of them gave a figure; its peak is the
// program's own unless one was given.
class LineAtExit {
 public:
  explicit LineAtExit(std::string name) : iName(std::move(name)) {}
  ~LineAtExit() {
    if (!iGiven) return;
    if (iFigures.iPeakMb < 0) iFigures.iPeakMb = ownPeakMb();
    printBenchLine(iName, iFigures, {});
  }
  LineAtExit(const LineAtExit&) = delete;
  LineAtExit& operator=(const LineAtExit&) = delete;

  BenchFigures& figures() {
    iGiven = true;
    return iFigures;
  }

 private:
  std::string iName;
  BenchFigures iFigures;
  bool iGiven = false;
};

}  // namespace qvbench
