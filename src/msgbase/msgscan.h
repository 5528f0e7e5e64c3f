// One look at the directory of a *.MSG area: which files are messages, in
// what order, and what 1.msg of an echo area holds.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::msgdir {

// 1.msg of an echo area.
enum class Mark { kAbsent, kRecord, kRealMessage, kDamaged };

struct Scan {
  std::vector<uint32_t> numbers;                       // messages, ascending
  std::unordered_map<uint32_t, std::string> oddNames;  // names that are not "N.msg"
  std::vector<uint32_t> others;  // numbers of .msg names that are no message
  uint32_t highestName = 0;      // the largest number any .msg name holds
  Mark mark = Mark::kAbsent;
  std::string markName;   // the name of 1.msg when it is there
  uint32_t markFile = 0;  // the file number the record holds
};

// A file shorter than a header is no message (yet); of two names of one
// number in different case the lower-case one counts.
Scan scanDir(const std::string& dir, bool echo);

}  // namespace qv::msgdir
