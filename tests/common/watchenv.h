// A host that watches: the calls of chosen kinds are noted with their
// paths, for a test to look at afterwards, and hooks may act just before or
// just after each of them (between a pack's two renames, say). Wraps any
// Env, so it watches what a fault below it does to the calls as well.
//
//   WatchEnv watch(Env::host(), CallKind::kRename, pathEndsWith(".sqd"));
//   watch.after([&](const Call& c) { if (c.ok) openTheBaseNow(); });
//   { ScopedEnv use(watch); pack(); }
//   EXPECT_EQ(watch.count(), 1);
//
// A hook's own calls through Env::get() are watched too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/callenv.h"

namespace qv::test {

// The watch ends with the object: a file that outlives it passes its calls
// on unwatched, as the hooks may point into a scope that has ended.
class WatchEnv : public CallEnv {
 public:
  using Hook = std::function<void(const Call&)>;

  explicit WatchEnv(Env& target = Env::host(), CallKinds kinds = CallKinds::all(), Match where = {})
      : WatchEnv(target, std::make_shared<Watch>(kinds, std::move(where))) {}
  ~WatchEnv() override { iWatch->iEnded = true; }

  // Runs before each watched call goes on to the Env below.
  void before(Hook hook) { iWatch->iBefore = std::move(hook); }
  // Runs after it; Call::ok says how it went.
  void after(Hook hook) { iWatch->iAfter = std::move(hook); }

  // The watched calls that have ended, in that order.
  const std::vector<Call>& calls() const { return iWatch->iCalls; }
  int count(CallKinds kinds = CallKinds::all()) const {
    int n = 0;
    for (const Call& c : calls()) n += kinds.has(c.kind);
    return n;
  }
  std::vector<std::string> paths(CallKinds kinds = CallKinds::all()) const {
    std::vector<std::string> out;
    for (const Call& c : calls())
      if (kinds.has(c.kind)) out.push_back(c.path);
    return out;
  }
  void clear() { iWatch->iCalls.clear(); }

 private:
  class Watch : public CallPolicy {
   public:
    Watch(CallKinds kinds, Match where) : iKinds(kinds), iWhere(std::move(where)) {}
    Outcome decide(const Call& c) override {
      if (iBefore && watched(c)) iBefore(c);
      return {};
    }
    void done(const Call& c) override {
      if (!watched(c)) return;
      iCalls.push_back(c);
      if (iAfter) iAfter(c);
    }
    bool watched(const Call& c) const { return !iEnded && iKinds.has(c.kind) && (!iWhere || iWhere(c)); }

    CallKinds iKinds;
    Match iWhere;
    Hook iBefore, iAfter;
    std::vector<Call> iCalls;
    bool iEnded = false;
  };

  WatchEnv(Env& target, std::shared_ptr<Watch> watch) : CallEnv(target, watch), iWatch(std::move(watch)) {}

  std::shared_ptr<Watch> iWatch;
};

// A hook that acts the first time it is called, and never again.
inline WatchEnv::Hook once(std::function<void()> act) {
  return [act = std::move(act)](const Call&) mutable {
    if (!act) return;
    std::function<void()> now = std::move(act);
    act = nullptr;  // before it runs: its own calls are watched too
    now();
  };
}

}  // namespace qv::test
