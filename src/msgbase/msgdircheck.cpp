// Looking into a *.MSG area: every file, its name, size and header fields,
// the reply links and the high-water record.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "msgbase/msgdir.h"
#include "msgbase/msgfile.h"
#include "msgbase/msgname.h"
#include "platform/env.h"
#include "support/byteorder.h"

namespace qv {

using namespace msgdir;

// Names are gathered first, one per file number; the files are then read in ascending order, and
// reply links and the mark are judged last, because both need the finished list of messages.
// Findings go into the report as problems or notes and leave the status ok: only a path that is no
// directory fails. The files are only read, never changed.
Status checkMsgBase(const std::string& path, bool echo, BaseReport* report) {
  Env& env = Env::get();
  const std::string dir = basePlaceOf(path, BaseType::kMsg).iDir;
  if (!env.isDirectory(dir)) return Status::error(Status::Code::kNotFound, path + ": no such directory");
  auto problem = [&](const std::string& s) { report->problems.push_back(s); };
  auto note = [&](const std::string& s) { report->notes.push_back(s); };

  std::vector<std::string> names = env.findFiles(dir, "*");
  std::unordered_map<uint32_t, std::string> byNumber;
  std::vector<uint32_t> numbers;
  for (const std::string& name : names) {
    uint32_t number;
    bool lower;
    if (!parseMsgName(name, &number, &lower)) {
      if (name.size() > 4 && wildcardMatch(kMsgNamePattern, name))
        note(name + ": not a message name (the stem is not a plain decimal number)");
      else if (wildcardMatch(kTempNamePattern, name))
        note(name + ": a temporary file left by an interrupted write (the next writer removes it once it is ten "
                    "minutes old)");
      continue;
    }
    auto it = byNumber.find(number);
    if (it != byNumber.end()) {
      // Whichever order the listing gives, a name with lower set takes the place of the one held,
      // and the loser is the one reported. The number itself enters numbers only once.
      const std::string& hidden = lower ? it->second : name;
      problem(hidden + ": hidden by a file of the same number in another case");
      if (lower) it->second = name;
      continue;
    }
    byNumber[number] = name;
    numbers.push_back(number);
  }
  // Messages are collected in this order, and the binary searches and both back() calls below rely
  // on it.
  std::sort(numbers.begin(), numbers.end());

  std::vector<uint32_t> messages;
  struct Links {
    uint32_t number, replyTo, nextReply;
  };
  std::vector<Links> links;
  uint32_t markFile = 0;
  bool haveMark = false;
  for (uint32_t number : numbers) {
    const std::string& name = byNumber[number];
    std::string file = joinPath(dir, name);
    int64_t size = env.fileSize(file);
    // A negative size lands here too and is shown as 0 bytes. A file skipped here is no target for
    // reply links, yet its number still counts towards the next unique id.
    if (size < static_cast<int64_t>(kHdr)) {
      problem(name + ": shorter than the 190-byte header (" + std::to_string(size < 0 ? 0 : size) +
              " bytes), not a message");
      continue;
    }
    std::string bytes;
    // The size is tested again on the bytes really read, since another program may have cut the
    // file meanwhile; every header access below needs kHdr bytes.
    if (!readMessageFile(file, &bytes).isOk() || bytes.size() < kHdr) {
      problem(name + ": cannot be read");
      continue;
    }
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(bytes.data());
    if (echo && number == kHighWaterFile) {
      if (isHighWaterRecord(raw)) {
        haveMark = true;
        markFile = getLe16(raw + kOffReplyTo);
        continue;
      }
      // There is no continue here: the file goes on to be counted and checked as a message.
      problem(name + ": a real message in an echo area, so the high-water mark cannot be stored "
                     "(the area needs renumbering)");
    } else if (!echo && number == kHighWaterFile && isHighWaterRecord(raw)) {
      note(name + ": looks like the high-water record of an echo area (is this an echo area?)");
    }
    messages.push_back(number);
    struct {
      size_t off, size;
      const char* what;
    } fields[] = {{kOffFrom, 36, "sender"}, {kOffTo, 36, "addressee"}, {kOffSubject, 72, "subject"}};
    for (const auto& f : fields)
      if (std::memchr(raw + f.off, 0, f.size) == nullptr)
        problem(name + ": the " + f.what + " field has no terminating NUL");
    PackedDateTime written{getLe16(raw + kOffWritten), getLe16(raw + kOffWritten + 2)};
    PackedDateTime parsed;
    if (!plausibleDate(written) && !dateFromText(fieldText(raw + kOffDateText, 20), &parsed))
      note(name + ": neither the date written nor the date text is a valid date");
    if (number > kMaxFileNumber) note(name + ": above 65535, reply links cannot name it");
    links.push_back({number, getLe16(raw + kOffReplyTo), getLe16(raw + kOffNextReply)});
  }
  for (const Links& l : links) {
    std::string name = byNumber[l.number];
    // Zero means no link.
    if (l.replyTo && !std::binary_search(messages.begin(), messages.end(), l.replyTo))
      note(name + ": reply-to " + std::to_string(l.replyTo) + " names no message");
    if (l.nextReply && !std::binary_search(messages.begin(), messages.end(), l.nextReply))
      note(name + ": next reply " + std::to_string(l.nextReply) + " names no message");
  }
  if (haveMark) {
    uint32_t highest = messages.empty() ? 0 : messages.back();
    // One above the highest numbered file, skipped ones included, and at least 2. With 1.msg,
    // 5.msg and a 9.msg that is too short, next is 10: a mark of 9 passes, 10 is a problem.
    uint32_t next = std::max<uint32_t>(std::max(highest, numbers.empty() ? 0 : numbers.back()) + 1, 2);
    if (markFile >= next)
      problem("high-water mark " + std::to_string(markFile) + " is not below the next unique id " +
              std::to_string(next));
  }
  return Status::ok();
}

}  // namespace qv
