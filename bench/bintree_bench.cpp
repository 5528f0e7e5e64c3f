// Inserts, finds and removes 1,000,000 addresses in random order, in a
// BinTree of NetAddr and, for comparison, in a std::set of the same keys.
// The table's line gives the tree's time for the three against the set's
// as its x_floor (no goal).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "addr/netaddr.h"
#include "runbench.h"

namespace {

using qv::NetAddr;
using qv::NetAddrTree;
using qvbench::now;

// Runs the same keys through both containers, so that their figures can be compared. One shared
// Keys object, built on the first call of keys(), gives insertOrder for every fill and lookupOrder
// for every find and removal. The insert benchmarks time the fill and clear the container with the
// timer paused, the find benchmarks fill once before the loop, and the remove benchmarks refill
// with the timer paused. A find or remove run that misses a key is reported through SkipWithError.
constexpr size_t kCount = 1000000;

// The same four parts as a plain value, ordered as NetAddr orders.
struct Key {
  uint16_t iZone, iNet, iNode, iPoint;
  uint64_t packed() const {
    return (uint64_t(iZone) << 48) | (uint64_t(iNet) << 32) | (uint64_t(iNode) << 16) | iPoint;
  }
  bool operator<(const Key& o) const {
    if (iZone != o.iZone) return iZone < o.iZone;
    if (iNet != o.iNet) return iNet < o.iNet;
    if (iNode != o.iNode) return iNode < o.iNode;
    return iPoint < o.iPoint;
  }
};

// Distinct keys in random order, and the same keys in another random order
// for the lookups and removals.
struct Keys {
  std::vector<Key> insertOrder, lookupOrder;
  Keys() {
    std::mt19937_64 rng(20261222);
    std::vector<uint64_t> raw;
    raw.reserve(kCount + kCount / 8);
    while (raw.size() < kCount) {
      // Overshoots to 1,062,500 values, so that kCount usually remain once duplicates are gone. If
      // too few are left, the outer loop tops the vector up and removes duplicates again.
      while (raw.size() < kCount + kCount / 16) {
        // Zones 1 to 6, nets and nodes spread wide, a point now and then.
        uint64_t z = 1 + rng() % 6, n = rng() % 40000, nd = rng() % 65535;
        uint64_t p = rng() % 8 == 0 ? rng() % 100 : 0;
        raw.push_back((z << 48) | (n << 32) | (nd << 16) | p);
      }
      std::sort(raw.begin(), raw.end());
      // std::unique drops only neighbouring equals, so the sort must come first.
      raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
    }
    // Shuffle before cutting to kCount: the values are sorted here, and cutting first would drop
    // only the highest keys, those of zone 6.
    std::shuffle(raw.begin(), raw.end(), rng);
    raw.resize(kCount);
    for (uint64_t v : raw) {
      // Each cast keeps the low 16 bits of the shifted value. For 2:240/5, v >> 32 is 0x000200F0,
      // which the cast reduces to 0x00F0, net 240.
      insertOrder.push_back(Key{uint16_t(v >> 48), uint16_t(v >> 32), uint16_t(v >> 16), uint16_t(v)});
    }
    lookupOrder = insertOrder;
    std::shuffle(lookupOrder.begin(), lookupOrder.end(), rng);
  }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

// The timed seconds of the tree and of the set, for the table's line.
struct Seconds {
  double tree = 0, set = 0;
  ~Seconds() {
    if (tree > 0 && set > 0) line().figures().iTimesFloor = tree / set;
  }
  static qvbench::LineAtExit& line() {
    static qvbench::LineAtExit l("bintree");
    return l;
  }
};

Seconds& seconds() {
  Seconds::line();  // made first, so it is printed after ~Seconds filled it in
  static Seconds s;
  return s;
}

NetAddr addrOf(const Key& k) { return NetAddr(k.iZone, k.iNet, k.iNode, k.iPoint); }

void fillTree(NetAddrTree& t) {
  for (const Key& k : keys().insertOrder) t.insert(std::make_unique<NetAddr>(addrOf(k)));
}

void fillSet(std::set<Key>& s) {
  for (const Key& k : keys().insertOrder) s.insert(k);
}

void BM_BinTreeInsert(benchmark::State& state) {
  keys();
  for (auto _ : state) {
    NetAddrTree t;
    const double t0 = now();
    fillTree(t);
    seconds().tree += now() - t0;
    benchmark::DoNotOptimize(t.count());
    state.PauseTiming();
    t.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_StdSetInsert(benchmark::State& state) {
  keys();
  for (auto _ : state) {
    std::set<Key> s;
    const double t0 = now();
    fillSet(s);
    seconds().set += now() - t0;
    benchmark::DoNotOptimize(s.size());
    state.PauseTiming();
    s.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_BinTreeFind(benchmark::State& state) {
  NetAddrTree t;
  fillTree(t);
  for (auto _ : state) {
    size_t found = 0;
    const double t0 = now();
    for (const Key& k : keys().lookupOrder) found += t.find(addrOf(k)) != nullptr;
    seconds().tree += now() - t0;
    if (found != kCount) state.SkipWithError("not all found");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_StdSetFind(benchmark::State& state) {
  std::set<Key> s;
  fillSet(s);
  for (auto _ : state) {
    size_t found = 0;
    const double t0 = now();
    for (const Key& k : keys().lookupOrder) found += s.find(k) != s.end();
    seconds().set += now() - t0;
    if (found != kCount) state.SkipWithError("not all found");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_BinTreeRemove(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    NetAddrTree t;
    fillTree(t);
    state.ResumeTiming();
    const double t0 = now();
    for (const Key& k : keys().lookupOrder) t.remove(addrOf(k));
    seconds().tree += now() - t0;
    if (t.count() != 0) state.SkipWithError("not all removed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_StdSetRemove(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::set<Key> s;
    fillSet(s);
    state.ResumeTiming();
    const double t0 = now();
    for (const Key& k : keys().lookupOrder) s.erase(k);
    seconds().set += now() - t0;
    if (!s.empty()) state.SkipWithError("not all removed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

BENCHMARK(BM_BinTreeInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StdSetInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BinTreeFind)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StdSetFind)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BinTreeRemove)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StdSetRemove)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
