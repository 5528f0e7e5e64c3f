#include "platform/freename.h"

#include <cerrno>

namespace qv {

namespace {

std::string errorWords(int error) { return error != 0 ? errorText(error) : std::string("failed"); }

// Renames from to the first name of series that nothing holds, trying at
// most limit names (0: as many as series has) and waiting waitMs after each
// one found taken when another attempt follows.
Status renameToFirstFree(const std::string& from, const NameSeries& series, int limit, unsigned waitMs,
                         const std::function<Status(const std::string&)>& beforeRename, FreeName* got) {
  Env& env = Env::get();
  *got = FreeName();
  for (int n = 0; limit == 0 || n < limit; ++n) {
    std::string to = series(n);
    if (to.empty()) break;
    got->iName = to;
    got->iIndex = n;
    // Looked at first: a taken name costs no rename (nor a note).
    if (!env.exists(to)) {
      if (beforeRename) {
        Status st = beforeRename(to);
        if (!st) return st;
      }
      errno = 0;
      if (env.renameNoReplace(from, to)) return Status::ok();
      const int error = errno;
      // Still free: the rename failed for another reason, which no other
      // name mends.
      if (!env.exists(to)) {
        return Status::error(Status::Code::kIoError,
                             "Cannot rename '" + from + "' to '" + to + "': " + errorWords(error), error);
      }
    }
    if (waitMs > 0 && (limit == 0 || n + 1 < limit)) env.sleepMs(waitMs);
  }
  if (got->iIndex < 0) return Status::error(Status::Code::kInvalid, "No name to give '" + from + "'");
  return Status::error(Status::Code::kExists, "No free name for '" + from + "' up to '" + got->iName + "'", EEXIST);
}

}  // namespace

Status renameToFreeName(const std::string& from, const NameSeries& series, FreeName* got,
                        const std::function<Status(const std::string& to)>& beforeRename) {
  return renameToFirstFree(from, series, kFreeNameAttempts, kFreeNameWaitMs, beforeRename, got);
}

Status createFreeName(const NameSeries& series, FreeName* got, std::unique_ptr<File>* file) {
  Env& env = Env::get();
  *got = FreeName();
  for (int n = 0; n < kFreeNameAttempts; ++n) {
    std::string name = series(n);
    if (name.empty()) break;
    got->iName = name;
    got->iIndex = n;
    int error = 0;
    // The exclusive creation claims the name; it never opens what lies
    // there already, a planted link included.
    std::unique_ptr<File> made = env.open(name, OpenMode::kExclusive, &error);
    if (made) {
      if (file) *file = std::move(made);
      return Status::ok();
    }
    if (error != EEXIST) {
      return Status::error(Status::Code::kIoError, "Cannot create '" + name + "': " + errorWords(error), error);
    }
    if (n + 1 < kFreeNameAttempts) env.sleepMs(kFreeNameWaitMs);
  }
  if (got->iIndex < 0) return Status::error(Status::Code::kInvalid, "No name to create");
  return Status::error(Status::Code::kExists, "No free name up to '" + got->iName + "'", EEXIST);
}

Status moveAside(const std::string& path, const AsideRule& rule, std::string* to) {
  FreeName got;
  Status st = renameToFirstFree(path, [&](int n) { return rule(path, n); }, 0, 0, nullptr, &got);
  if (to) *to = got.iName;
  return st;
}

}  // namespace qv
