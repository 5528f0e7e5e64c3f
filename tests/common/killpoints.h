// Deterministic kill points: an Env that counts every call that changes a
// file or a directory (writes, truncations, renames, links, removals,
// creations) and, at the chosen one, either makes just that call fail (a
// full disk) or stops the world there: that call and every later one change
// nothing and report failure, which leaves on disk exactly what a process
// killed before that call leaves. With Write::kTorn a write at the chosen
// call puts the first half of its bytes before it fails: the process was
// killed (or the disk filled up) in the middle of it.
//
//   KillEnv env;                    // counts only
//   { ScopedEnv use(env); run(); }  // env.changes() calls were made
//   for (int k = 1; k <= n; ++k) { KillEnv at(k, KillEnv::Mode::Kill); ... }
//   KillEnv torn(k, KillEnv::Mode::Kill, KillEnv::Write::kTorn);
#pragma once

#include <memory>
#include <string>

#include "platform/env.h"

namespace qv::test {

class KillEnv : public EnvWrapper {
 public:
  enum class Mode { Count, Fail, Kill };
  // What becomes of a write at the chosen call: nothing of it reaches the
  // file, or its first half does.
  enum class Write { kWhole, kTorn };

  explicit KillEnv(int at = 0, Mode mode = Mode::Count, Write write = Write::kWhole)
      : KillEnv(Env::host(), at, mode, write) {}
  KillEnv(Env& target, int at, Mode mode, Write write = Write::kWhole)
      : EnvWrapper(target), iAt(at), iMode(mode), iWrite(write) {}

  // The number of changing calls seen so far.
  int changes() const { return iCalls; }
  // The kill point was reached (every change from it on was refused).
  bool killed() const { return iMode == Mode::Kill && iCalls >= iAt; }
  // Counted files that never reach the disk are still named here.
  const std::string& lastRefused() const { return iLastRefused; }
  // The change at the kill point ("write PATH", "rename PATH", ...).
  const std::string& firstRefused() const { return iFirstRefused; }

  // True when the change may go ahead.
  bool allow(const std::string& what) {
    ++iCalls;
    bool refuse = iMode == Mode::Fail ? iCalls == iAt : iMode == Mode::Kill && iCalls >= iAt;
    if (refuse) iLastRefused = what;
    if (refuse && iFirstRefused.empty()) iFirstRefused = what;
    return !refuse;
  }
  // The change just refused was the chosen one, and a write there is torn.
  bool tearsHere() const { return iWrite == Write::kTorn && iMode != Mode::Count && iCalls == iAt; }

  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override;
  bool truncateFile(const std::string& p, uint64_t l) override {
    return allow("truncate " + p) && EnvWrapper::truncateFile(p, l);
  }
  bool remove(const std::string& p) override { return allow("remove " + p) && EnvWrapper::remove(p); }
  bool rename(const std::string& f, const std::string& t) override {
    return allow("rename " + f) && EnvWrapper::rename(f, t);
  }
  bool renameNoReplace(const std::string& f, const std::string& t) override {
    return allow("rename " + f) && EnvWrapper::renameNoReplace(f, t);
  }
  bool link(const std::string& f, const std::string& t) override {
    return allow("link " + t) && EnvWrapper::link(f, t);
  }
  Status createExclusive(const std::string& p, const std::string& c = std::string()) override {
    if (!allow("create " + p)) return Status::error(Status::Code::kNoSpace, "cannot create " + p + ": killed", 28);
    return EnvWrapper::createExclusive(p, c);
  }
  bool makeDir(const std::string& p) override { return allow("mkdir " + p) && EnvWrapper::makeDir(p); }
  bool setFileMode(const std::string& p, int m) override {
    return allow("chmod " + p) && EnvWrapper::setFileMode(p, m);
  }
  bool setFileOwner(const std::string& p, uint32_t o, uint32_t g) override {
    return allow("chown " + p) && EnvWrapper::setFileOwner(p, o, g);
  }
  bool makeDirs(const std::string& p) override {
    if (EnvWrapper::isDirectory(p)) return true;
    return allow("mkdir " + p) && EnvWrapper::makeDirs(p);
  }
  // Nobody waits in a test: a sleep passes at once.
  void sleepMs(unsigned) override {}

  // With countCommands(), starting a command (an archiver) is a counted
  // change too: a process killed before it, or earlier, never starts it.
  void countCommands() { iCountCommands = true; }
  int runCommand(const std::string& l, const std::string& w = "") override {
    if (iCountCommands && !allow("run " + l)) return -1;
    return EnvWrapper::runCommand(l, w);
  }
  Status runLimitedCommand(const std::string& l, const std::string& w, const CommandLimits& c) override {
    if (iCountCommands && !allow("run " + l)) return Status::error(Status::Code::kNoSpace, "not run: killed", 28);
    return EnvWrapper::runLimitedCommand(l, w, c);
  }

 private:
  int iAt, iCalls = 0;
  Mode iMode;
  Write iWrite;
  bool iCountCommands = false;
  std::string iLastRefused, iFirstRefused;
};

// The files a KillEnv hands out: every write and truncation is a counted
// change.
class KillFile : public FileWrapper {
 public:
  KillFile(std::unique_ptr<File> f, KillEnv& env) : FileWrapper(std::move(f)), iEnv(env) {}
  bool write(const void* b, size_t n) override {
    if (iEnv.allow("write " + path())) return FileWrapper::write(b, n);
    if (iEnv.tearsHere()) (void)FileWrapper::write(b, n / 2);
    return false;
  }
  bool writeAt(uint64_t o, const void* b, size_t n) override {
    if (iEnv.allow("write " + path())) return FileWrapper::writeAt(o, b, n);
    if (iEnv.tearsHere()) (void)FileWrapper::writeAt(o, b, n / 2);
    return false;
  }
  bool truncate(uint64_t l) override { return iEnv.allow("truncate " + path()) && FileWrapper::truncate(l); }

 private:
  KillEnv& iEnv;
};

inline std::unique_ptr<File> KillEnv::open(const std::string& p, OpenMode m, int* e, OpenRule r) {
  bool changes = m == OpenMode::kTruncate || m == OpenMode::kExclusive ||
                 ((m == OpenMode::kCreate || m == OpenMode::kAppend) && !EnvWrapper::exists(p));
  if (changes && !allow("create " + p)) {
    if (e) *e = 28;  // ENOSPC
    return nullptr;
  }
  auto f = EnvWrapper::open(p, m, e, r);
  if (!f) return nullptr;
  return std::make_unique<KillFile>(std::move(f), *this);
}

}  // namespace qv::test
