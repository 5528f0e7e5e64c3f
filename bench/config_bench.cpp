// Reading a large configuration (echo areas with 20 links each, 500 links)
// and rewriting its areas file, as every run does at start and end. The
// table's line gives the areas file of 100,000 areas read and rewritten: MB
// of it per second (no goal).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "config/arealine.h"
#include "config/areasfile.h"
#include "config/reader.h"
#include "config/sysconfig.h"
#include "platform/env.h"
#include "runbench.h"

namespace qv {
namespace {

constexpr int kLinks = 500;
constexpr int kLinksPerArea = 20;

struct Fixture {
  std::string dir, main, areas;
};

// Returns an empty dir when no temporary directory could be made, which the caller must test
// before using the paths. Otherwise the directory is the caller's to remove.
Fixture makeFixture(int areaCount) {
  Fixture f;
  char tmpl[] = "/tmp/qv-config-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return f;
  f.dir = tmpl;
  f.main = joinPath(f.dir, "main.cfg");
  f.areas = joinPath(f.dir, "areas.cfg");
  std::string main = "Address 2:240/1\nAka 2:240/2\nAreasCfg " + f.areas + "\n";
  char line[256];
  for (int i = 0; i < kLinks; ++i) {
    // Link i becomes net 241 + i / 100, node i % 100 + 1, so link 0 is 2:241/1 and link 499 is
    // 2:245/100. The area lines below use the same formula, so they name only links defined here.
    snprintf(line, sizeof line, "Node 2:%d/%d -pwd:pw%d -l%d -gAB\n", 241 + i / 100, i % 100 + 1, i, i % 10);
    main += line;
  }
  std::string areas;
  areas.reserve(static_cast<size_t>(areaCount) * 200);
  for (int a = 0; a < areaCount; ++a) {
    snprintf(line, sizeof line, "ECHOAREA AREA.%07d /var/spool/mail/area%07d -$ -$m500 -$s10 -l%d ", a, a, a % 4);
    areas += line;
    for (int k = 0; k < kLinksPerArea; ++k) {
      // Steps of 25 over 20 links span 475, less than kLinks, so no link comes twice in an area,
      // and a * 7 shifts the choice from area to area. Area 1 starts at i = 7 (2:241/8) and ends
      // at i = 482 (2:245/83).
      int i = (a * 7 + k * 25) % kLinks;
      snprintf(line, sizeof line, "2:%d/%d ", 241 + i / 100, i % 100 + 1);
      areas += line;
    }
    areas += '\n';
  }
  writeFileAtomically(f.main, main);
  writeFileAtomically(f.areas, areas);
  return f;
}

qvbench::LineAtExit& line() {
  static qvbench::LineAtExit l("config");
  return l;
}

void BM_ReadAndRewrite(benchmark::State& state) {
  line();
  Fixture f = makeFixture(static_cast<int>(state.range(0)));
  if (f.dir.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string original;
  // Kept in memory because each run rewrites the file on disk; its size also serves for the MB per
  // second at the end.
  readWholeFile(f.areas, &original);
  double readSeconds = 0, writeSeconds = 0, linesSeconds = 0;
  for (auto _ : state) {
    // Each run starts from the same areas file.
    state.PauseTiming();
    writeFileAtomically(f.areas, original);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    SystemConfig cfg;
    // The main file goes first: the next two lines need the main address and the areas file's path
    // from it.
    readConfigFile(cfg, f.main);
    cfg.iAreasFileRewritable = cfg.iMainAddress.isValid();
    readConfigFile(cfg, cfg.iAreasCfg);
    auto t1 = std::chrono::steady_clock::now();
    bool ok = rewriteAreasFile(cfg).isOk();
    auto t2 = std::chrono::steady_clock::now();
    state.PauseTiming();
    // The writing of the lines alone, without the file (not in the total).
    size_t bytes = 0;
    // Summing the sizes gives the built lines a use, so the compiler can't drop the work being
    // timed.
    for (AreaListIterator it(cfg.iEchoAreas); it.valid(); it.next()) bytes += areaLine(*it.current()).size();
    benchmark::DoNotOptimize(bytes);
    linesSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();
    state.ResumeTiming();
    // A run that lost areas or links would look fast, so the counts must match the fixture before
    // its times are added.
    if (!ok || cfg.iEchoAreas.count() != static_cast<uint32_t>(state.range(0)) || cfg.iLinks.count() != kLinks) {
      state.SkipWithError("configuration not read back whole");
      break;
    }
    readSeconds += std::chrono::duration<double>(t1 - t0).count();
    writeSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.PauseTiming();
    {
      SystemConfig discard;
      // The swap leaves cfg an empty list, and discard frees the areas at the closing brace, while
      // the timer is still paused.
      std::swap(discard.iEchoAreas, cfg.iEchoAreas);
    }  // freeing 10,000 areas is not what is measured
    state.ResumeTiming();
  }
  state.counters["read_s"] = benchmark::Counter(readSeconds, benchmark::Counter::kAvgIterations);
  state.counters["rewrite_s"] = benchmark::Counter(writeSeconds, benchmark::Counter::kAvgIterations);
  state.counters["total_s"] = benchmark::Counter(readSeconds + writeSeconds, benchmark::Counter::kAvgIterations);
  state.counters["lines_s"] = benchmark::Counter(linesSeconds, benchmark::Counter::kAvgIterations);
  state.counters["areas"] = static_cast<double>(state.range(0));
  // Only the largest case fills the table's line. The file's bytes count once per run although
  // they are both read and written: 25 MB in 0.5 s for the two together gives 50.
  if (state.range(0) == 100000 && readSeconds + writeSeconds > 0)
    line().figures().iMbPerSecond =
        double(original.size()) * double(state.iterations()) / 1e6 / (readSeconds + writeSeconds);
  // Reached after a failed check too, since that only breaks out of the loop.
  Env::host().removeTree(f.dir);
}

// Real time counts the waits for the disk, which CPU time would miss.
BENCHMARK(BM_ReadAndRewrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
