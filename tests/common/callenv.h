// The host calls a test can pick out, and the wrapper that puts each of them
// through one policy before it reaches the Env below it. The fault and
// watch wrappers (faultenv.h, watchenv.h) stand on it; each wraps any Env,
// so they stack: a watch over "fail the third rename" over the host.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/env.h"

namespace qv::test {

// What a call does. Questions (exists, fileInfo, listDir, the clock, ...)
// are none of them: they pass untouched.
enum class CallKind : unsigned {
  kOpenRead,   // an open for reading only
  kOpenWrite,  // an open in any other mode
  kRead,       // File::read, readAt
  kWrite,      // File::write, writeAt
  kTruncate,   // File::truncate, Env::truncateFile
  kSync,       // File::sync
  kLock,       // File::lock
  kClose,      // File::close; a failing one still closes (a late write error)
  kRename,     // rename, renameNoReplace
  kRemove,     // remove
  kLink,       // link
  kExclusive,  // createExclusive (busy flags)
  kLockFile,   // lockExclusive (the run lock)
  kChmod,      // setFileMode
  kChown,      // setFileOwner
  kMakeDir,    // makeDir, makePrivateDir, makeDirs
  kRemoveDir,  // removeDir, removeTree
  kRun,        // runCommand, runLimitedCommand
  kSleep,      // sleepMs, which cannot fail
};

// A set of kinds: CallKind::kRename | CallKind::kRemove.
class CallKinds {
 public:
  constexpr CallKinds() = default;
  constexpr CallKinds(CallKind kind) : iBits(bit(kind)) {}  // a set of one
  static constexpr CallKinds all() {
    CallKinds s;
    s.iBits = ~uint32_t(0);
    return s;
  }
  constexpr bool has(CallKind kind) const { return (iBits & bit(kind)) != 0; }
  constexpr CallKinds operator|(CallKinds other) const {
    CallKinds s;
    s.iBits = iBits | other.iBits;
    return s;
  }

 private:
  static constexpr uint32_t bit(CallKind kind) { return uint32_t(1) << static_cast<unsigned>(kind); }
  uint32_t iBits = 0;
};
constexpr CallKinds operator|(CallKind a, CallKind b) { return CallKinds(a) | b; }

// The calls that change a file or a directory.
inline constexpr CallKinds kChanges = CallKind::kOpenWrite | CallKind::kWrite | CallKind::kTruncate |
                                      CallKind::kRename | CallKind::kRemove | CallKind::kLink |
                                      CallKind::kExclusive | CallKind::kChmod | CallKind::kChown |
                                      CallKind::kMakeDir | CallKind::kRemoveDir;

// One call as a wrapper sees it.
struct Call {
  CallKind kind = CallKind::kOpenRead;
  std::string path;  // the file or directory; a rename's or link's source; a command line
  std::string to;    // a rename's or link's target; a command's working directory
  OpenMode mode = OpenMode::kRead;  // of an open, and of every call on the file it opened
  // Where a read or write starts (the file's position unless positioned),
  // a truncation's length, a lock's start.
  uint64_t offset = 0;
  size_t size = 0;          // the bytes of a read, write or lock; a sleep's milliseconds
  bool positioned = false;  // readAt, writeAt
  bool ok = false;          // once it has run: it succeeded
};

// Picks calls out, mostly by their path.
using Match = std::function<bool(const Call&)>;

inline Match pathIs(std::string path) {
  return [p = std::move(path)](const Call& c) { return c.path == p; };
}
inline Match pathUnder(std::string prefix) {
  return [p = std::move(prefix)](const Call& c) { return c.path.compare(0, p.size(), p) == 0; };
}
inline Match pathEndsWith(std::string suffix) {
  return [s = std::move(suffix)](const Call& c) {
    return c.path.size() >= s.size() && c.path.compare(c.path.size() - s.size(), s.size(), s) == 0;
  };
}
// The whole path against a pattern with '*' and '?', ASCII case ignored.
inline Match pathLike(std::string pattern) {
  return [p = std::move(pattern)](const Call& c) { return wildcardMatch(p, c.path); };
}

// What becomes of a call: it goes ahead, or it fails with error.
struct Outcome {
  bool fails = false;
  int error = 0;
  size_t part = 0;         // a failing write puts its first part bytes all the same
  size_t most = SIZE_MAX;  // a read that goes ahead returns no more bytes than this
};

// A failure as the host reports one of a call that answers with a Status.
inline Status faultStatus(const std::string& what, int error) {
  Status::Code code = Status::Code::kIoError;
  if (error == EEXIST) code = Status::Code::kExists;
  else if (error == ENOENT || error == ENOTDIR) code = Status::Code::kNotFound;
  else if (error == ENOSPC || error == EDQUOT) code = Status::Code::kNoSpace;
  else if (error == EWOULDBLOCK) code = Status::Code::kBusy;
  return Status::error(code, what + ": " + errorText(error), error);
}

// Decides the calls of a CallEnv and of the files it opened. A file keeps
// it after the env is gone, so that a file a cache held open past the
// test's scope fails on as it did (a file stays on its full disk).
class CallPolicy {
 public:
  virtual ~CallPolicy() = default;
  // Before a call reaches the Env below: whether it goes ahead.
  virtual Outcome decide(const Call& call) = 0;
  // Once it has run, or failed without running; call.ok tells which.
  virtual void done(const Call& call) { (void)call; }
};

// Forwards every call, putting each of the kinds above through its
// policy's decide() first and done() after; the files it opens do the same
// with theirs.
class CallEnv : public EnvWrapper {
 public:
  CallEnv(Env& target, std::shared_ptr<CallPolicy> policy) : EnvWrapper(target), iPolicy(std::move(policy)) {}
  CallEnv(const CallEnv&) = delete;
  CallEnv& operator=(const CallEnv&) = delete;

  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override;
  bool truncateFile(const std::string& p, uint64_t l) override {
    Call c = on(CallKind::kTruncate, p);
    c.offset = l;
    return run(*iPolicy, c, [&] { return EnvWrapper::truncateFile(p, l); });
  }
  bool remove(const std::string& p) override {
    Call c = on(CallKind::kRemove, p);
    return run(*iPolicy, c, [&] { return EnvWrapper::remove(p); });
  }
  bool rename(const std::string& f, const std::string& t) override {
    Call c = on(CallKind::kRename, f, t);
    return run(*iPolicy, c, [&] { return EnvWrapper::rename(f, t); });
  }
  bool renameNoReplace(const std::string& f, const std::string& t) override {
    Call c = on(CallKind::kRename, f, t);
    return run(*iPolicy, c, [&] { return EnvWrapper::renameNoReplace(f, t); });
  }
  bool link(const std::string& f, const std::string& t) override {
    Call c = on(CallKind::kLink, f, t);
    return run(*iPolicy, c, [&] { return EnvWrapper::link(f, t); });
  }
  Status createExclusive(const std::string& p, const std::string& content = std::string()) override {
    Call c = on(CallKind::kExclusive, p);
    Status st;
    if (!run(*iPolicy, c, [&] { return (st = EnvWrapper::createExclusive(p, content)).isOk(); }) && st.isOk())
      st = faultStatus("cannot create " + p, errno);
    return st;
  }
  Status lockExclusive(const std::string& p, std::unique_ptr<File>* h) override {
    Call c = on(CallKind::kLockFile, p);
    Status st;
    if (!run(*iPolicy, c, [&] { return (st = EnvWrapper::lockExclusive(p, h)).isOk(); }) && st.isOk())
      st = faultStatus("Unable to lock '" + p + "'", errno);
    return st;
  }
  bool setFileMode(const std::string& p, int m) override {
    Call c = on(CallKind::kChmod, p);
    return run(*iPolicy, c, [&] { return EnvWrapper::setFileMode(p, m); });
  }
  bool setFileOwner(const std::string& p, uint32_t o, uint32_t g) override {
    Call c = on(CallKind::kChown, p);
    return run(*iPolicy, c, [&] { return EnvWrapper::setFileOwner(p, o, g); });
  }
  bool makeDir(const std::string& p) override {
    Call c = on(CallKind::kMakeDir, p);
    return run(*iPolicy, c, [&] { return EnvWrapper::makeDir(p); });
  }
  bool makePrivateDir(const std::string& p) override {
    Call c = on(CallKind::kMakeDir, p);
    return run(*iPolicy, c, [&] { return EnvWrapper::makePrivateDir(p); });
  }
  bool makeDirs(const std::string& p) override {
    Call c = on(CallKind::kMakeDir, p);
    return run(*iPolicy, c, [&] { return EnvWrapper::makeDirs(p); });
  }
  bool removeDir(const std::string& p) override {
    Call c = on(CallKind::kRemoveDir, p);
    return run(*iPolicy, c, [&] { return EnvWrapper::removeDir(p); });
  }
  bool removeTree(const std::string& p) override {
    Call c = on(CallKind::kRemoveDir, p);
    return run(*iPolicy, c, [&] { return EnvWrapper::removeTree(p); });
  }
  void sleepMs(unsigned ms) override {
    Call c = on(CallKind::kSleep, "");
    c.size = ms;
    (void)iPolicy->decide(c);  // a sleep cannot fail
    EnvWrapper::sleepMs(ms);
    c.ok = true;
    finish(*iPolicy, c);
  }
  int runCommand(const std::string& l, const std::string& w = "") override {
    Call c = on(CallKind::kRun, l, w);
    int status = -1;  // could not be started
    run(*iPolicy, c, [&] {
      status = EnvWrapper::runCommand(l, w);
      return status == 0;
    });
    return status;
  }
  Status runLimitedCommand(const std::string& l, const std::string& w, const CommandLimits& limits) override {
    Call c = on(CallKind::kRun, l, w);
    Status st;
    if (!run(*iPolicy, c, [&] { return (st = EnvWrapper::runLimitedCommand(l, w, limits)).isOk(); }) && st.isOk())
      st = faultStatus("cannot run " + l, errno);
    return st;
  }

 private:
  class CallFile;

  static Call on(CallKind kind, const std::string& path, const std::string& to = "") {
    Call c;
    c.kind = kind;
    c.path = path;
    c.to = to;
    return c;
  }
  // done() for a call; errno stays as the call left it.
  static void finish(CallPolicy& policy, Call& c) {
    int saved = errno;
    policy.done(c);
    errno = saved;
  }
  // A call refused by decide: errno is its error, done() sees it fail.
  static void refuse(CallPolicy& policy, Call& c, const Outcome& o) {
    c.ok = false;
    errno = o.error;
    finish(policy, c);
  }
  // Decides, then forwards when the call may go ahead; true when it succeeded.
  template <class Forward>
  static bool run(CallPolicy& policy, Call& c, Forward forward) {
    Outcome o = policy.decide(c);
    if (o.fails) {
      refuse(policy, c, o);
      return false;
    }
    c.ok = forward();
    finish(policy, c);
    return c.ok;
  }

  std::shared_ptr<CallPolicy> iPolicy;
};

// A file a CallEnv opened: its calls go through the same policy.
class CallEnv::CallFile : public FileWrapper {
 public:
  CallFile(std::unique_ptr<File> f, std::shared_ptr<CallPolicy> policy, OpenMode mode)
      : FileWrapper(std::move(f)), iPolicy(std::move(policy)), iMode(mode) {}

  long read(void* b, size_t n) override { return readFrom(position(), false, b, n); }
  long readAt(uint64_t o, void* b, size_t n) override { return readFrom(o, true, b, n); }
  bool write(const void* b, size_t n) override { return writeTo(position(), false, b, n); }
  bool writeAt(uint64_t o, const void* b, size_t n) override { return writeTo(o, true, b, n); }
  bool truncate(uint64_t l) override {
    Call c = on(CallKind::kTruncate);
    c.offset = l;
    return run(*iPolicy, c, [&] { return FileWrapper::truncate(l); });
  }
  bool sync() override {
    Call c = on(CallKind::kSync);
    return run(*iPolicy, c, [&] { return FileWrapper::sync(); });
  }
  bool lock(uint64_t o, uint64_t l, bool x, bool w) override {
    Call c = on(CallKind::kLock);
    c.offset = o;
    c.size = static_cast<size_t>(l);
    return run(*iPolicy, c, [&] { return FileWrapper::lock(o, l, x, w); });
  }
  bool close() override {
    Call c = on(CallKind::kClose);
    Outcome o = iPolicy->decide(c);
    bool closed = FileWrapper::close();
    if (o.fails) {
      refuse(*iPolicy, c, o);
      return false;
    }
    c.ok = closed;
    finish(*iPolicy, c);
    return closed;
  }

 private:
  Call on(CallKind kind) const {
    Call c = CallEnv::on(kind, path());
    c.mode = iMode;
    return c;
  }
  uint64_t position() {
    int64_t at = FileWrapper::tell();
    return at < 0 ? 0 : static_cast<uint64_t>(at);
  }
  long readFrom(uint64_t at, bool positioned, void* b, size_t n) {
    Call c = on(CallKind::kRead);
    c.offset = at;
    c.size = n;
    c.positioned = positioned;
    Outcome o = iPolicy->decide(c);
    if (o.fails) {
      refuse(*iPolicy, c, o);
      return -1;
    }
    n = std::min(n, o.most);
    long got = positioned ? FileWrapper::readAt(at, b, n) : FileWrapper::read(b, n);
    c.ok = got >= 0;
    finish(*iPolicy, c);
    return got;
  }
  bool writeTo(uint64_t at, bool positioned, const void* b, size_t n) {
    Call c = on(CallKind::kWrite);
    c.offset = at;
    c.size = n;
    c.positioned = positioned;
    Outcome o = iPolicy->decide(c);
    if (o.fails) {
      size_t part = std::min(o.part, n);
      if (part > 0) (void)(positioned ? FileWrapper::writeAt(at, b, part) : FileWrapper::write(b, part));
      refuse(*iPolicy, c, o);
      return false;
    }
    c.ok = positioned ? FileWrapper::writeAt(at, b, n) : FileWrapper::write(b, n);
    finish(*iPolicy, c);
    return c.ok;
  }

  std::shared_ptr<CallPolicy> iPolicy;
  OpenMode iMode;
};

inline std::unique_ptr<File> CallEnv::open(const std::string& p, OpenMode m, int* e, OpenRule r) {
  Call c = on(m == OpenMode::kRead ? CallKind::kOpenRead : CallKind::kOpenWrite, p);
  c.mode = m;
  Outcome o = iPolicy->decide(c);
  if (o.fails) {
    if (e) *e = o.error;
    refuse(*iPolicy, c, o);
    return nullptr;
  }
  std::unique_ptr<File> f = EnvWrapper::open(p, m, e, r);
  c.ok = f != nullptr;
  finish(*iPolicy, c);
  if (!f) return nullptr;
  return std::make_unique<CallFile>(std::move(f), iPolicy, m);
}

}  // namespace qv::test
