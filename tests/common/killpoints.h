// Deterministic kill points: an Env that counts every call that changes a
// file or a directory (writes, truncations, renames, links, removals,
// creations) and, at the chosen one, either makes just that call fail (a
// full disk) or stops the world there: that call and every later one change
// nothing and report failure, which leaves on disk exactly what a process
// killed before that call leaves.
//
//   KillEnv env;                    // counts only
//   { ScopedEnv use(env); run(); }  // env.changes() calls were made
//   for (int k = 1; k <= n; ++k) { KillEnv at(k, KillEnv::Mode::Kill); ... }
#pragma once

#include <memory>
#include <string>

#include "platform/env.h"

namespace qv::test {

class KillEnv : public EnvWrapper {
 public:
  enum class Mode { Count, Fail, Kill };

  explicit KillEnv(int at = 0, Mode mode = Mode::Count) : EnvWrapper(Env::host()), iAt(at), iMode(mode) {}

  // The number of changing calls seen so far.
  int changes() const { return iCalls; }
  // The kill point was reached (every change from it on was refused).
  bool killed() const { return iMode == Mode::Kill && iCalls >= iAt; }
  // Counted files that never reach the disk are still named here.
  const std::string& lastRefused() const { return iLastRefused; }

  // True when the change may go ahead.
  bool allow(const std::string& what) {
    ++iCalls;
    bool refuse = iMode == Mode::Fail ? iCalls == iAt : iMode == Mode::Kill && iCalls >= iAt;
    if (refuse) iLastRefused = what;
    return !refuse;
  }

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
  Status createExclusive(const std::string& p) override {
    if (!allow("create " + p)) return Status::error(Status::Code::NoSpace, "cannot create " + p + ": killed", 28);
    return EnvWrapper::createExclusive(p);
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

 private:
  int iAt, iCalls = 0;
  Mode iMode;
  std::string iLastRefused;
};

// The files a KillEnv hands out: every write and truncation is a counted
// change.
class KillFile : public FileWrapper {
 public:
  KillFile(std::unique_ptr<File> f, KillEnv& env) : FileWrapper(std::move(f)), iEnv(env) {}
  bool write(const void* b, size_t n) override { return iEnv.allow("write " + path()) && FileWrapper::write(b, n); }
  bool writeAt(uint64_t o, const void* b, size_t n) override {
    return iEnv.allow("write " + path()) && FileWrapper::writeAt(o, b, n);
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
