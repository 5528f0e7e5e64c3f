// Free names: a file goes to, or is created under, the first of a series of
// names that nothing holds yet, and never replaces what holds one. Where the
// series comes from (a counter read from the clock, the name a file had, a
// fixed list of set-aside names) is the caller's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/env.h"
#include "platform/status.h"

namespace qv {

// The n-th name to try, from 0; "" when the series has no more.
using NameSeries = std::function<std::string(int n)>;

// What a search came to: the name taken (the last one tried when none
// was) and its place in the series.
struct FreeName {
  std::string iName;
  int iIndex = -1;
};

// Attempts at a free name before giving up. A name found taken costs a wait
// of kFreeNameWaitMs before the next attempt, so that a series read from the
// clock moves on with it.
constexpr int kFreeNameAttempts = 10000;
constexpr unsigned kFreeNameWaitMs = 1;

// Renames from to the first free name of series, by a rename that never
// replaces. beforeRename, when given, hears each free name just before the
// rename is tried (a hand-over notes where its packet goes); an answer that
// is not ok ends the search with that answer. Otherwise not ok when the
// rename failed for another reason than a taken name (IoError, with the
// errno) or when kFreeNameAttempts names were all taken (Exists).
Status renameToFreeName(const std::string& from, const NameSeries& series, FreeName* got,
                        const std::function<Status(const std::string& to)>& beforeRename = nullptr);

// Creates the first free name of series exclusively (a link planted under a
// name is never followed). *file gets the open file when asked for, else it
// is closed. Not ok when the creation failed for another reason than a
// taken name (IoError, with the errno) or when kFreeNameAttempts names were
// all taken (Exists).
Status createFreeName(const NameSeries& series, FreeName* got, std::unique_ptr<File>* file = nullptr);

// The n-th name (from 0) to set path aside under, "" past the last: the
// rule of a directory (the names module has them).
using AsideRule = std::function<std::string(const std::string& path, int n)>;

// Sets path aside under the first name of rule that nothing holds, by a
// rename that never replaces and without waiting (the names are a fixed
// series, no clock's); *to gets the name. Not ok when rule has no name for
// path (Invalid), when the rename failed for another reason than a taken
// name (IoError, with the errno), or when every name of rule is taken
// (Exists).
Status moveAside(const std::string& path, const AsideRule& rule, std::string* to);

}  // namespace qv
