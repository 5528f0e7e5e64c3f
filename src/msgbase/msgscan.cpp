/*
 * Sorts the .msg names of a directory into messages and other files. A first pass settles on one
 * name per number; a second checks sizes and, in an echo area, looks inside file 1 to tell a
 * high-water record from a real message.
 */
#include "msgbase/msgscan.h"

#include <algorithm>
#include <utility>

#include "msgbase/msgfile.h"
#include "msgbase/msgname.h"
#include "platform/env.h"
#include "support/byteorder.h"

namespace qv::msgdir {

Scan scanDir(const std::string& dir, bool echo) {
  Scan s;
  Env& env = Env::get();
  std::vector<std::string> names = env.findFiles(dir, kMsgNamePattern);
  std::unordered_map<uint32_t, std::pair<std::string, bool>> found;  // name, lower-case
  for (const std::string& name : names) {
    uint32_t number;
    bool lower;
    if (!parseMsgName(name, &number, &lower)) continue;
    // Taken before the size is checked, so it also covers files that are not messages.
    s.highestName = std::max(s.highestName, number);
    auto it = found.find(number);
    // Between two names that are both not lower case, the first one found stays.
    if (it != found.end() && (it->second.second || !lower)) continue;  // lower case wins
    found[number] = {name, lower};
  }
  for (auto& [number, entry] : found) {
    const std::string& name = entry.first;
    std::string path = joinPath(dir, name);
    bool full = env.fileSize(path) >= static_cast<int64_t>(kHdr);
    if (number == kHighWaterFile && echo) {
      s.markName = name;
      uint8_t raw[kHdr];
      if (!full || !readHeaderBytes(path, raw)) {
        s.mark = Mark::kDamaged;
        continue;
      }
      if (isHighWaterRecord(raw)) {
        s.mark = Mark::kRecord;
        s.markFile = getLe16(raw + kOffReplyTo);
        s.others.push_back(number);
        continue;
      }
      s.mark = Mark::kRealMessage;
    }
    if (!full) {  // not a message (yet)
      s.others.push_back(number);
      continue;
    }
    s.numbers.push_back(number);
    if (name != canonicalName(number)) s.oddNames[number] = name;
  }
  // The map yields numbers in no particular order.
  std::sort(s.numbers.begin(), s.numbers.end());
  return s;
}

}  // namespace qv::msgdir
