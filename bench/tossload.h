// What the benchmarks of TOSS share: an inbound of echomail packets made
// once by qvgen, put in place for every run as real copies written and
// synced (deleting one then frees its blocks, as deleting what a mailer
// wrote does) or as hard links (deleting drops only a name); a system whose
// echo areas each have the sending link and two more receiving copies; the
// files a toss left; and the I/O floor of a toss: reading and deleting the
// inbound, writing the files the toss left, same names and sizes, in 1 MiB
// writes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runbench.h"

namespace qvbench {

// The quorvel timed: QV_BENCH_QUORVEL names another (an older build, to
// compare).
inline std::string tossQuorvel() {
  const char* other = std::getenv("QV_BENCH_QUORVEL");
  return other && *other ? std::string(other) : bin("quorvel");
}

// The echo area tags of the toss loads.
inline std::string tossAreaTag(int i) {
  std::string tag = "BENCH.AREA";
  tag += std::to_string(i);
  return tag;
}

// How the inbound of a run is put in place.
enum class Inbound { kLinked, kCopied };

// The shape of a load: packets of messages from 2:240/5 for areas taken in
// turn, 2 KB texts with SEEN-BY and PATH lines, MSGID and REPLY lines.
struct TossShape {
  int iPackets = 200;
  int iMessagesPerPacket = 100;
  int iAreas = 50;
  int messages() const { return iPackets * iMessagesPerPacket; }
};

// The packets of a load, made once below root; put in place for every run.
class InboundPackets {
 public:
  InboundPackets(const fs::path& root, const TossShape& shape) : iDir(root / "inbound") {
    fs::create_directories(iDir);
    std::string areas;
    for (int i = 0; i < shape.iAreas; ++i) {
      if (i) areas += ',';
      areas += tossAreaTag(i);
    }
    Child g = run({bin("qvgen"), "--from", "2:240/5", "--to", "2:240/1", "--password", "SECRET", "--packets",
                   std::to_string(shape.iPackets), "--messages", std::to_string(shape.iMessagesPerPacket), "--areas",
                   areas, "--body", "2000", "--seen-by", "2:240/5,2:240/2,2:240/3,2:241/10,2:242/20,2:243/30",
                   "--path", "2:242/20,2:240/5", "--replies", iDir},
                  root);
    for (const auto& e : fs::directory_iterator(iDir)) {
      iNames.push_back(e.path().filename());
      iBytes += fs::file_size(e.path());
    }
    std::sort(iNames.begin(), iNames.end());
    iOk = g.status == 0 && int(iNames.size()) == shape.iPackets;
  }

  bool ok() const { return iOk; }
  uint64_t bytes() const { return iBytes; }
  const std::vector<std::string>& names() const { return iNames; }

  // The packets into the directory to, which is there.
  void put(const fs::path& to, Inbound how) const {
    if (how == Inbound::kLinked) {
      for (const std::string& name : iNames) fs::create_hard_link(iDir / name, to / name);
      return;
    }
    // Synced, and what the system's set-up wrote with it: the timed run
    // starts with nothing of it left to write back.
    std::vector<char> buf(kFloorChunk);
    for (const std::string& name : iNames) {
      int in = open((iDir / name).c_str(), O_RDONLY);
      int out = open((to / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (ssize_t got; in >= 0 && out >= 0 && (got = read(in, buf.data(), buf.size())) > 0;)
        if (write(out, buf.data(), size_t(got)) != got) break;
      if (out >= 0) {
        fsync(out);
        close(out);
      }
      if (in >= 0) close(in);
    }
    int dir = open(to.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
      syncfs(dir);
      close(dir);
    }
  }

  // The packets as they lie in dir.
  std::vector<fs::path> in(const fs::path& dir) const {
    std::vector<fs::path> out;
    for (const std::string& name : iNames) out.push_back(dir / name);
    return out;
  }

 private:
  fs::path iDir;
  std::vector<std::string> iNames;
  uint64_t iBytes = 0;
  bool iOk = false;
};

using FilesLeft = std::vector<std::pair<fs::path, uint64_t>>;

// Every file under dir that a run made, relative, with its size: the log
// included (its size follows the load), the configuration, the areas file
// and the run lock not (a run with an empty inbound reads, rewrites and
// takes them all the same).
inline FilesLeft filesLeft(const fs::path& dir) {
  FilesLeft out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string n = e.path().filename();
    if (n == "QUORVEL.CFG" || n == "areas.cfg" || n == "quorvel.lck") continue;
    out.emplace_back(fs::relative(e.path(), dir), e.file_size());
  }
  return out;
}

// The order of a toss's creates and deletes, as strace saw them: each
// step creates a file (relative to the system) or deletes an inbound
// packet.
struct TossStep {
  bool iCreate;
  fs::path iName;
};

// The files the traced toss created, first creation first, with the
// inbound deletes in between. Empty when strace is not there.
inline std::vector<TossStep> traceToss(const std::string& quorvel, const fs::path& sys, Child* toss) {
  std::vector<TossStep> steps;
  const fs::path trace = sys.parent_path() / "toss.trace";
  if (std::system("command -v strace >/dev/null 2>&1") != 0) return steps;
  *toss = run({"/bin/sh", "-c",
               "exec strace -f -qq -e trace=openat,unlink,unlinkat -o '" + trace.string() + "' '" + quorvel +
                   "' toss"},
              sys);
  std::ifstream in(trace);
  std::set<std::string> created;
  for (std::string line; std::getline(in, line);) {
    const size_t q = line.find('"');
    const size_t e = q == std::string::npos ? q : line.find('"', q + 1);
    if (e == std::string::npos || line.find("= -1") != std::string::npos) continue;
    const std::string path = line.substr(q + 1, e - q - 1);
    if (path.empty() || path[0] == '/') continue;
    if (line.find("unlink") != std::string::npos) {
      if (path.rfind("secin/", 0) == 0) steps.push_back({false, path});
    } else if (line.find("O_CREAT") != std::string::npos && created.insert(path).second) {
      steps.push_back({true, path});
    }
  }
  fs::remove(trace);
  return steps;
}

// Reads and deletes the inbound and writes the files left in 1 MiB
// writes, in dir, where the inbound lies in in/ and the files go into
// out/: what any tosser of this load must do. With steps, the creates and
// deletes go in their order, each packet read before it is deleted, each
// file written whole when it is created; without, the inbound first.
inline double tossFloor(const fs::path& dir, const InboundPackets& inbound, const FilesLeft& left,
                        const std::vector<TossStep>& steps = {}) {
  makeParents(dir / "out", left);
  const std::vector<fs::path> packets = inbound.in(dir / "in");
  double t0 = now();
  if (steps.empty()) {
    readFiles(packets, AfterRead::kRemove);
    writeFiles(dir / "out", left);
    return now() - t0;
  }
  std::map<fs::path, uint64_t> sizes(left.begin(), left.end());
  FilesLeft one(1);
  for (const TossStep& s : steps) {
    if (!s.iCreate) {
      readFiles({dir / "in" / s.iName.filename()}, AfterRead::kRemove);
      continue;
    }
    auto it = sizes.find(s.iName);
    if (it == sizes.end()) continue;  // made and gone again, or not the load's
    one[0] = *it;
    writeFiles(dir / "out", one);
    sizes.erase(it);
  }
  // What the trace did not show: written at the end.
  writeFiles(dir / "out", FilesLeft(sizes.begin(), sizes.end()));
  readFiles(packets, AfterRead::kRemove);
  return now() - t0;
}

// A toss load: its packets, and a system at 2:240/1 made anew below root
// for every run.
class TossLoad {
 public:
  TossLoad(const std::string& name, const TossShape& shape)
      : iShape(shape), iRoot(makeRoot(name)), iInbound(iRoot, shape) {}
  ~TossLoad() { fs::remove_all(iRoot); }
  TossLoad(const TossLoad&) = delete;
  TossLoad& operator=(const TossLoad&) = delete;

  bool ok() const { return iInbound.ok(); }
  const TossShape& shape() const { return iShape; }
  const InboundPackets& inbound() const { return iInbound; }
  const fs::path& root() const { return iRoot; }

  // A fresh system in root()/sys with the inbound in secin, or with secin
  // empty.
  fs::path freshQuorvel(bool caches, Inbound how, bool withInbound = true) const {
    fs::path sys = iRoot / "sys";
    fs::remove_all(sys);
    for (const char* d : {"secin", "in", "out", "out.sq", "msg"}) fs::create_directories(sys / d);
    std::string cfg =
        "Address 2:240/1\ninbound in\nsecinbound secin\noutbound out\nPacketPause 0\n"
        "Node 2:240/5 -pwd:SECRET\nNode 2:240/7 -pwd:SEVEN\nNode 2:240/9 -pwd:NINE\n";
    if (caches) cfg += "squishcache\noutboundcache\n";
    writeText(sys / "QUORVEL.CFG", cfg);
    std::string areas;
    for (int i = 0; i < iShape.iAreas; ++i)
      areas += "ECHOAREA " + tossAreaTag(i) + " msg/a" + std::to_string(i) + " -$ 2:240/5 7 9\n";
    writeText(sys / "areas.cfg", areas);
    if (withInbound) iInbound.put(sys / "secin", how);
    return sys;
  }

  // The same for crashmail, its areas JAM bases.
  fs::path freshCrashmail() const {
    fs::path sys = iRoot / "cm";
    fs::remove_all(sys);
    for (const char* d : {"in", "out", "tmp", "pkt", "msg"}) fs::create_directories(sys / d);
    std::string cfg = crashmailSettings(sys);
    cfg += "NODE 2:240/5.0 \"\" \"SECRET\"\nNODE 2:240/7.0 \"\" \"SEVEN\"\nNODE 2:240/9.0 \"\" \"NINE\"\n"
           "NETMAIL \"NETMAIL\" 2:240/1.0 MSG " + quoted(sys / "msg/net") + "\nAREA \"BAD\" 2:240/1.0 MSG " +
           quoted(sys / "msg/bad") + "\n";
    for (int i = 0; i < iShape.iAreas; ++i)
      cfg += "AREA \"" + tossAreaTag(i) + "\" 2:240/1.0 JAM " + quoted(sys / ("msg/a" + std::to_string(i))) +
             "\nEXPORT 2:240/5.0 2:240/7.0 2:240/9.0\n";
    fs::create_directories(sys / "msg/net");
    fs::create_directories(sys / "msg/bad");
    writeText(sys / "cm.prefs", cfg);
    iInbound.put(sys / "in", Inbound::kCopied);
    return sys;
  }

  // The floor of the toss that left these files, its inbound put in place
  // as the toss's was, in the steps' order where given.
  double floor(const FilesLeft& left, Inbound how, const std::vector<TossStep>& steps = {}) const {
    fs::path dir = iRoot / "floor";
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    iInbound.put(dir / "in", how);
    const double t = tossFloor(dir, iInbound, left, steps);
    fs::remove_all(dir);
    return t;
  }

 private:
  static fs::path makeRoot(const std::string& name) {
    fs::path root = scratchPath("qv-" + name + "-bench-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
  }

  TossShape iShape;
  fs::path iRoot;
  InboundPackets iInbound;
};

}  // namespace qvbench
