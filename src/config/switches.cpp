#include "config/switches.h"

#include "support/textcase.h"

namespace qv {

namespace {

struct SwitchEntry {
  const char* text;
  size_t length;
  Switch sw;
};

// Tried in this order; the first entry that is a prefix of the word decides,
// so the longer switches stand before the shorter ones they begin with.
const SwitchEntry kSwitches[] = {
    {"-alnkpwd:", 9, Switch::kAreaFixPassword},
    {"-insec", 6, Switch::kInsecure},
    {"-pwd:", 5, Switch::kPassword},
    {"-lr", 3, Switch::kReadLevel},
    {"-lw", 3, Switch::kWriteLevel},
    {"-l", 2, Switch::kLevel},
    {"-g", 2, Switch::kGroup},
    {"-p", 2, Switch::kOwnAddress},
    {"-+", 2, Switch::kPlus},
    {"-x", 2, Switch::kReadOnly},
    {"-!", 2, Switch::kBang},
    {"-$d", 3, Switch::kRetentionDays},
    {"-$m", 3, Switch::kMaxMessages},
    {"-kp", 3, Switch::kKeepResponses},
    {"-kq", 3, Switch::kDeleteRequests},
    {"-$s", 3, Switch::kSkipMessages},
    {"-$", 2, Switch::kSquish},
    {"-create", 7, Switch::kCreate},
    {"HPFS", 4, Switch::kHpfs},
    {"FAT", 3, Switch::kFat},
    {"CHKSUM", 6, Switch::kChksum},
    // Written back with an area's description; read on area lines only.
    {"-d", 2, Switch::kDescription},
};

}  // namespace

Switch lookupSwitch(std::string_view word, bool areaLine) {
  // Most words of a line are addresses: they start with none of the
  // table's first letters.
  if (word.empty()) return Switch::kNone;
  char first = upperAscii(word[0]);
  if (first != '-' && first != 'H' && first != 'F' && first != 'C') return Switch::kNone;
  for (const SwitchEntry& e : kSwitches) {
    if (e.sw == Switch::kDescription && !areaLine) continue;
    if (startsWithNoCase(word, std::string_view(e.text, e.length))) return e.sw;
  }
  return Switch::kNone;
}

size_t switchLength(Switch sw) {
  for (const SwitchEntry& e : kSwitches) {
    if (e.sw == sw) return e.length;
  }
  return 0;
}

}  // namespace qv
