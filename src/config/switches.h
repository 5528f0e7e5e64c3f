// The switches of area lines and link lines: the words that begin with one
// of the table's texts, found by prefix.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

enum class Switch {
  kNone,
  kAreaFixPassword,  // -alnkpwd:
  kInsecure,         // -insec
  kPassword,         // -pwd:
  kReadLevel,        // -lr
  kWriteLevel,       // -lw
  kLevel,            // -l
  kGroup,            // -g
  kOwnAddress,       // -p
  kPlus,             // -+
  kReadOnly,         // -x
  kBang,             // -!
  kRetentionDays,    // -$d
  kMaxMessages,      // -$m
  kKeepResponses,    // -kp
  kDeleteRequests,   // -kq
  kSkipMessages,     // -$s
  kSquish,           // -$
  kCreate,           // -create
  kHpfs,             // HPFS
  kFat,              // FAT
  kChksum,           // CHKSUM
  kDescription,      // -d, area lines only
};

// The first entry of the switch table that is a prefix of word (ASCII case
// ignored). The description switch is looked for on area lines only.
Switch lookupSwitch(std::string_view word, bool areaLine);
// How many characters of the word the switch itself takes.
size_t switchLength(Switch sw);

}  // namespace qv
