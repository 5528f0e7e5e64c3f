// Hosts that fail: chosen calls fail as the host's can (a refused rename, a
// lock another program holds, a write torn half way, a process killed in
// the middle of a write), and a disk fills up after so many bytes. Each
// wraps any Env, so that faults stack and a watch (watchenv.h) can sit
// above or below them.
//
//   FailEnv env;                     // over the host
//   env.add({.kinds = CallKind::kRename, .nth = 3});         // the third rename
//   env.add({.kinds = CallKind::kWrite, .where = pathUnder(dir), .times = Fault::kOnward,
//            .error = ENOSPC});                               // every write under dir
//   env.add({.kinds = CallKind::kWrite, .tear = halfWay(), .then = Then::kStop});
//                                     // the first write puts half, then the world stops
//   ScopedEnv use(env);
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "common/callenv.h"

namespace qv::test {

// Of a write that fails, the bytes that reach the file first.
using Tear = std::function<size_t(const Call&)>;
// Half of them: a disk that filled up half way.
inline Tear halfWay() {
  return [](const Call& c) { return c.size / 2; };
}
// Those before a byte of the file (a page boundary a kill cut the write at).
inline Tear beforeByte(uint64_t at) {
  return [at](const Call& c) { return at > c.offset ? static_cast<size_t>(at - c.offset) : size_t(0); };
}

// After the first failure of a fault: only its calls fail (kGoOn), or the
// world stops (kStop): every later change fails too and changes nothing, as
// if the process had been killed there.
enum class Then { kGoOn, kStop };

// Which calls fail, and how. The calls of its kinds that where picks (all
// when empty) are counted; from the nth on, times of them fail.
struct Fault {
  static constexpr int kOnward = std::numeric_limits<int>::max();  // times: every one from the nth on

  CallKinds kinds;
  Match where = {};
  int nth = 1;
  int times = 1;
  int error = EIO;  // the errno of a failed call
  Tear tear = {};   // a failing write puts these bytes first; none when empty
  // In place of counting: every read and write that reaches this byte of
  // its file fails there (a bad block; a file that cannot grow). One that
  // starts before it moves the bytes before it first: a short read, a
  // write that puts them and fails.
  int64_t fromByte = -1;
  Then then = Then::kGoOn;
};

// Fails the calls its faults pick. The files opened through it keep its
// faults after it is gone.
class FailEnv : public CallEnv {
 public:
  explicit FailEnv(Env& target = Env::host()) : FailEnv(target, std::make_shared<Faults>()) {}

  FailEnv& add(Fault fault) {
    iFaults->iFaults.push_back({std::move(fault), 0});
    return *this;
  }
  // No fault any more; the world goes again and counting starts anew.
  void clear() {
    iFaults->iFaults.clear();
    iFaults->iStopped = false;
  }
  // The calls failed so far.
  int failed() const { return iFaults->iFailed; }
  // A fault with Then::kStop has struck.
  bool stopped() const { return iFaults->iStopped; }

 private:
  struct Counted {
    Fault fault;
    long long seen;
  };

  class Faults : public CallPolicy {
   public:
    Outcome decide(const Call& c) override {
      if (iStopped && kChanges.has(c.kind)) return fail(iStopError);
      Outcome out;
      bool failing = false;
      // Every fault counts the call, even once an earlier one fails it.
      for (Counted& f : iFaults) {
        if (!f.fault.kinds.has(c.kind) || (f.fault.where && !f.fault.where(c))) continue;
        Outcome o = f.fault.fromByte >= 0 ? atByte(f.fault, c) : counted(f, c);
        if (failing) continue;
        if (o.fails) {
          failing = true;
          out = o;
          if (f.fault.then == Then::kStop) {
            iStopped = true;
            iStopError = f.fault.error;
          }
        } else {
          out.most = std::min(out.most, o.most);
        }
      }
      if (failing) ++iFailed;
      return out;
    }

    std::vector<Counted> iFaults;
    int iFailed = 0;
    bool iStopped = false;
    int iStopError = EIO;
  };

  FailEnv(Env& target, std::shared_ptr<Faults> faults) : CallEnv(target, faults), iFaults(std::move(faults)) {}

  static Outcome fail(int error, size_t part = 0) {
    Outcome o;
    o.fails = true;
    o.error = error;
    o.part = part;
    return o;
  }
  static Outcome counted(Counted& f, const Call& c) {
    ++f.seen;
    if (f.seen < f.fault.nth || f.seen - f.fault.nth >= f.fault.times) return {};
    size_t part = c.kind == CallKind::kWrite && f.fault.tear ? std::min(f.fault.tear(c), c.size) : 0;
    return fail(f.fault.error, part);
  }
  static Outcome atByte(const Fault& f, const Call& c) {
    if (c.kind != CallKind::kRead && c.kind != CallKind::kWrite) return {};
    const uint64_t at = static_cast<uint64_t>(f.fromByte);
    if (c.offset >= at) return fail(f.error);
    if (c.offset + c.size <= at) return {};
    size_t before = static_cast<size_t>(at - c.offset);
    if (c.kind == CallKind::kWrite) return fail(f.error, before);
    Outcome shortRead;
    shortRead.most = before;
    return shortRead;
  }

  std::shared_ptr<Faults> iFaults;
};

// Another program holds the lock of every Squish base, from the first try
// on.
inline Fault squishLocksHeld() {
  return {.kinds = CallKind::kLock, .where = pathEndsWith(".sqd"), .times = Fault::kOnward, .error = EWOULDBLOCK};
}

// A disk with room for so many more bytes (of the files where picks; all
// when empty): a write beyond it puts what still fits and fails with
// ENOSPC, and so does every write after it, until there is room again. The
// files opened through it stay on it after it is gone.
class FullDiskEnv : public CallEnv {
 public:
  static constexpr int64_t kUnlimited = -1;

  explicit FullDiskEnv(Env& target = Env::host(), int64_t room = kUnlimited, Match where = {})
      : FullDiskEnv(target, std::make_shared<Disk>(room, std::move(where))) {}

  void setRoom(int64_t bytes) { iDisk->iRoom = bytes; }
  int64_t room() const { return iDisk->iRoom; }

  // The room it has left is also what the file system says it has, so that
  // a program the run starts, which writes past this host, is told of it.
  int64_t freeSpace(const std::string& p) override {
    const int64_t below = CallEnv::freeSpace(p);
    Call c;
    c.kind = CallKind::kWrite;
    c.path = p;
    if (iDisk->iRoom < 0 || (iDisk->iWhere && !iDisk->iWhere(c))) return below;
    return below < 0 ? iDisk->iRoom : std::min(below, iDisk->iRoom);
  }

 private:
  class Disk : public CallPolicy {
   public:
    Disk(int64_t room, Match where) : iRoom(room), iWhere(std::move(where)) {}
    Outcome decide(const Call& c) override {
      if (c.kind != CallKind::kWrite || iRoom < 0 || (iWhere && !iWhere(c))) return {};
      if (static_cast<uint64_t>(iRoom) >= c.size) {
        iRoom -= static_cast<int64_t>(c.size);
        return {};
      }
      Outcome o;
      o.fails = true;
      o.error = ENOSPC;
      o.part = static_cast<size_t>(iRoom);
      iRoom = 0;
      return o;
    }

    int64_t iRoom;
    Match iWhere;
  };

  FullDiskEnv(Env& target, std::shared_ptr<Disk> disk) : CallEnv(target, disk), iDisk(std::move(disk)) {}

  std::shared_ptr<Disk> iDisk;
};

}  // namespace qv::test
