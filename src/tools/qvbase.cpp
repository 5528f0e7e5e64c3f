// qvbase: looks into and maintains the message bases, Squish bases and *.MSG
// areas, through the same library the tosser uses. Only pack and post
// change a base. It also shows the duplicate history beside them.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "addr/netaddr.h"
#include "area/dupehistory.h"
#include "msgbase/attrnames.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgdate.h"
#include "msgbase/msgdir.h"
#include "msgbase/msgid.h"
#include "msgbase/msgname.h"
#include "msgbase/msgtext.h"
#include "msgbase/openbase.h"
#include "msgbase/squish.h"
#include "msgbase/squishnames.h"
#include "platform/env.h"

namespace qv {
namespace {

const char kUsage[] =
    "usage: qvbase COMMAND BASE [options]\n"
    "  info BASE         format, messages, highest number, high-water mark, next unique id\n"
    "  list BASE         one line per message\n"
    "  show BASE N       message N in full\n"
    "  check BASE        validate the base; exit status 1 when problems are found\n"
    "  pack BASE         rewrite a Squish base without its free space\n"
    "  post BASE --from NAME --to NAME --subject TEXT [--orig ADDR] [--dest ADDR]\n"
    "                    [--echo] [--msg] [--serial FILE] [--attr LIST]\n"
    "                    post a local message read from standard input\n"
    "                    --attr: its attributes in place of local, separated by commas:\n"
    "                    crash, hold, killsent, fileattach, private, local, 0x.... for any bit\n"
    "  dupes FILE        the records of a duplicate history (quorvel.dup) with their time\n"
    "BASE is a Squish base without .sqd/.sqi, or the directory of a *.MSG area.\n"
    "options: --echo  a *.MSG area is an echo area (its 1.msg is the high-water record)\n"
    "         --zone N  the zone of addresses a base does not store (default 1)\n";

// kProblems comes only from check, for a base that was read but has faults; kFailed means that the
// command itself could not be carried out.
enum Exit { kDone = 0, kProblems = 1, kFailed = 2 };

// Gives back kFailed so that a caller can report and leave in one statement. The message goes to
// stderr, which keeps stdout for results.
int fail(const std::string& message) {
  std::fprintf(stderr, "qvbase: %s\n", message.c_str());
  return kFailed;
}

// The have flags tell an option given with an empty value from one not given, so post accepts an
// empty subject. For orig, dest and serial an empty string itself means not given. haveAttr is
// needed because attr starts with a usable value.
struct Options {
  std::string command, base, number;
  std::string from, to, subject, orig, dest, serial;
  bool haveFrom = false, haveTo = false, haveSubject = false;
  bool echo = false, msg = false;
  uint16_t zone = 1;
  bool haveAttr = false;
  uint32_t attr = kAttrLocal;
};

// The attributes of --attr: names and hex numbers separated by commas.
// The word that is not one, or empty when all are.
std::string parseAttributes(const std::string& list, uint32_t* attr) {
  static const struct {
    const char* name;
    uint32_t bit;
  } kNames[] = {{"crash", kAttrCrash},          {"hold", kAttrHold},       {"killsent", kAttrKillSent},
                {"fileattach", kAttrFileAttached}, {"private", kAttrPrivate}, {"local", kAttrLocal}};
  *attr = 0;
  size_t at = 0;
  // Each round takes the word up to the next comma or the end. An empty list, a doubled comma and
  // a trailing comma each yield an empty word, which is refused: for "crash," the second round
  // starts at 6, the size of the list, where substr is still allowed and gives nothing.
  for (;;) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string word = list.substr(at, end - at);
    bool known = false;
    for (const auto& n : kNames) {
      if (word == n.name) {
        *attr |= n.bit;
        known = true;
      }
    }
    if (!known) {
      // 0x and one to eight hex digits.
      bool hex = word.size() >= 3 && word.size() <= 10 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
      // The limit of eight digits keeps v within 32 bits. "0x1F" runs 0, 1, then 1 * 16 + 15 = 31.
      // One wrong character clears hex, which ends the loop and has the whole word refused.
      uint32_t v = 0;
      for (size_t i = 2; hex && i < word.size(); ++i) {
        const char c = word[i];
        if (c >= '0' && c <= '9') v = v * 16 + uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v = v * 16 + uint32_t(c - 'A' + 10);
        else hex = false;
      }
      // An empty result means success, so an empty word has to be returned as a pair of quotes to
      // count as an error.
      if (!hex) return word.empty() ? std::string("''") : word;
      *attr |= v;
    }
    if (end == list.size()) return std::string();
    at = end + 1;
  }
}

bool parseUnsigned(const std::string& s, uint32_t max, uint32_t* out) {
  // Ten digits are enough for 4294967295, and the largest ten-digit number fits easily in the
  // 64-bit v, so the sum cannot wrap before it is compared with max. Leading zeros count toward
  // the ten. On refusal *out is left untouched.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// "zone:net/node.point", zone and point optional. Read against a reference
// whose net and node are wild, a text that leaves them out is a pattern and
// refused.
bool parseAddress(const std::string& s, uint16_t zone, RawAddr* a) {
  NetAddr addr(zone, NetAddr::kWildcard, NetAddr::kWildcard, 0);
  if (!addr.parse(s) || addr.hasWildcard()) return false;
  *a = addr.toRaw<RawAddr>();
  return true;
}

std::string addressText(const RawAddr& a) { return NetAddr::fromRaw(a).toString(); }

// Bytes of a message as a terminal may show them: control bytes as ^X.
std::string visible(const std::string& s) {
  std::string out;
  // Taken as unsigned, bytes from 0x80 up are not mistaken for negative control values and pass
  // through unchanged. A tab passes as well, while CR and LF become ^M and ^J, so callers must
  // split lines before calling.
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t') {
      out += '^';
      // Adding '@' (0x40) turns 0x01 into 'A', shown as ^A, and 0x1B into '[', shown as ^[.
      out += static_cast<char>(c + '@');
    } else if (c == 0x7F) {
      out += "^?";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// For fixed-size header fields: strnlen stops at n, so a field filled to its last byte without a
// NUL is not read past its end.
std::string field(const char* s, size_t n) { return visible(std::string(s, strnlen(s, n))); }

std::string stampText(const PackedDateTime& d) {
  // A stamp equal to the default one counts as not set and is not unpacked into a date.
  if (d == PackedDateTime{}) return "-";
  DateFields f = unpackDate(d);
  char buf[64];
  // The unpacked year counts from 1980, so 45 prints as 2025.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + f.years, f.month, f.day, f.hour, f.minute,
                f.second);
  return buf;
}

enum class Format { kNone, kSquish, kMsg };

Format formatOf(const Options& o) {
  // With --msg the base type is not looked up: the path is a *.MSG area if it is a directory and
  // otherwise no base. That kNone is no error for post, which then creates the area.
  if (o.msg) return Env::get().isDirectory(o.base) ? Format::kMsg : Format::kNone;
  BaseType type;
  if (!findBaseType(o.base, &type)) return Format::kNone;
  return type == BaseType::kSquish ? Format::kSquish : Format::kMsg;
}

// Never creates a base. Any format but kSquish is opened as *.MSG, so kNone must be ruled out
// beforehand, as run does before it calls list or show.
Status openExisting(const Options& o, Format f, std::unique_ptr<MsgArea>* area) {
  return openBase(o.base, BaseOpenMode::kExisting, f == Format::kSquish ? BaseType::kSquish : BaseType::kMsg,
                  o.echo ? kEchoArea : 0, area);
}

int cmdInfo(const Options& o, Format f) {
  if (f == Format::kSquish) {
    SquishInfo info;
    if (Status s = squishInfo(o.base, &info); !s) return fail(s.message());
    std::printf("format:          Squish\n");
    std::printf("messages:        %u\n", info.numMessages);
    std::printf("highest message: %u\n", info.highestMessage);
    std::printf("high-water mark: %u\n", info.highWater);
    std::printf("next unique id:  %u\n", info.nextUid);
    std::printf("free frames:     %u (%llu bytes)\n", info.freeFrames, static_cast<unsigned long long>(info.freeBytes));
    if (info.unfinishedPack)
      std::printf("unfinished pack: the index is still the old one; the next writing open puts the packed one in\n");
    return kDone;
  }
  MsgDirInfo info;
  if (Status s = msgDirInfo(o.base, o.echo, &info); !s) return fail(s.message());
  std::printf("format:          *.MSG%s\n", o.echo ? " (echo area)" : "");
  std::printf("messages:        %u\n", info.numMessages);
  std::printf("highest message: %u\n", info.highestMessage);
  // The mark is read as a number only for an echo area whose 1.msg is not a real message. The last
  // printf passes both numbers whichever format is chosen; the shorter format leaves the second
  // one unused, which printf permits.
  if (!o.echo)
    std::printf("high-water mark: 0 (kept only in echo areas)\n");
  else if (info.markBlocked)
    std::printf("high-water mark: 0 (not stored: 1.msg is a real message)\n");
  else
    std::printf(info.highWaterFile ? "high-water mark: %u (file %u)\n" : "high-water mark: %u\n", info.highWater,
                info.highWaterFile);
  std::printf("next unique id:  %u\n", info.nextUid);
  return kDone;
}

int cmdList(const Options& o, Format f) {
  std::unique_ptr<MsgArea> area;
  if (Status s = openExisting(o, f, &area); !s) return fail(s.message());
  uint32_t count = area->numMessages();
  for (uint32_t n = 1; n <= count; ++n) {
    std::unique_ptr<MsgHandle> m;
    MsgHeader h;
    // Zero lengths and null buffers ask for the header alone. A message that cannot be opened or
    // read gets a line of its own and the listing goes on, so one bad message neither hides the
    // later ones nor changes the exit status.
    if (!area->openMessage(MsgOpenMode::kRead, n, &m) || !m->read(&h, 0, 0, nullptr, 0, nullptr, nullptr)) {
      std::printf("%u\t-\t(cannot be read)\n", n);
      continue;
    }
    std::printf("%u\t%u\t%s\t%s\t%s\t%s\t%s\n", n, m->uid(), field(h.iFrom, kFromSize).c_str(),
                field(h.iTo, kToSize).c_str(), field(h.iSubject, kSubjectSize).c_str(),
                field(h.iDateText, kDateTextSize).c_str(), attributeNames(h.iAttr).c_str());
  }
  return kDone;
}

int cmdShow(const Options& o, Format f) {
  uint32_t n;
  // Messages are numbered from 1, so 0 is refused here; the upper end can be tested only once the
  // base is open and its count known.
  if (!parseUnsigned(o.number, 0xFFFFFFFFu, &n) || n == 0) return fail("show: not a message number: " + o.number);
  std::unique_ptr<MsgArea> area;
  if (Status s = openExisting(o, f, &area); !s) return fail(s.message());
  if (n > area->numMessages())
    return fail("show: no message " + o.number + " (the base holds " + std::to_string(area->numMessages()) + ")");
  std::unique_ptr<MsgHandle> m;
  if (!area->openMessage(MsgOpenMode::kRead, n, &m)) return fail("show: message " + o.number + " cannot be read");
  // The lengths are asked first because the buffers must have their full size before the single
  // read below fills header, text and control information together.
  uint32_t tl = m->textLength(), cl = m->controlLength();
  std::string text(tl, '\0'), control(cl, '\0');
  MsgHeader h;
  if (!m->read(&h, 0, tl, text.data(), cl, control.data(), nullptr))
    return fail("show: message " + o.number + " cannot be read");
  std::printf("Message:    %u of %u, unique id %u\n", n, area->numMessages(), m->uid());
  std::printf("From:       %s, %s\n", field(h.iFrom, kFromSize).c_str(), addressText(h.iOrig).c_str());
  std::printf("To:         %s, %s\n", field(h.iTo, kToSize).c_str(), addressText(h.iDest).c_str());
  std::printf("Subject:    %s\n", field(h.iSubject, kSubjectSize).c_str());
  std::printf("Date:       %s\n", field(h.iDateText, kDateTextSize).c_str());
  std::printf("Written:    %s\n", stampText(h.iDateWritten).c_str());
  std::printf("Arrived:    %s\n", stampText(h.iDateArrived).c_str());
  std::printf("Attributes: 0x%08X %s\n", h.iAttr, attributeNames(h.iAttr).c_str());
  std::printf("Reply to:   %u\n", h.iReplyTo);
  std::string replies;
  for (uint32_t r : h.iReplies) {
    // Slots holding 0 or 0xFFFFFFFF name no reply and are skipped; when no slot is left, a dash is
    // printed.
    if (r == 0 || r == 0xFFFFFFFFu) continue;
    if (!replies.empty()) replies += ' ';
    replies += std::to_string(r);
  }
  std::printf("Replies:    %s\n", replies.empty() ? "-" : replies.c_str());
  std::printf("UMSGID:     %u\n", h.iUmsgId);
  std::printf("Unused:     %u\n", h.iUnused);
  std::printf("Control:\n");
  size_t i = 0;
  // Anything from the first NUL on is dropped, so padding does not show up as a row of ^@.
  control.resize(strnlen(control.data(), control.size()));
  while (i < control.size()) {
    // The search starts one past i so that the 0x01 opening the current line is not found again.
    // With 0x01 at offsets 0 and 9 of 15 bytes, the pieces are 0 to 8 and 9 to 14, each printed
    // with its leading ^A. Since next is always beyond i, the loop ends.
    size_t next = control.find('\x01', i + 1);
    if (next == std::string::npos) next = control.size();
    std::printf("%s\n", visible(control.substr(i, next - i)).c_str());
    i = next;
  }
  std::printf("Text:\n");
  text.resize(strnlen(text.data(), text.size()));
  std::string line;
  // CR, LF and CR LF each end one line. For "a", CR, LF, "b" the CR prints "a", the LF is skipped,
  // and "b", which has no line end, is printed after the loop. LF followed by CR counts as two
  // ends and gives an empty line.
  for (size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (c == '\r' || c == '\n') {
      if (c == '\n' && k > 0 && text[k - 1] == '\r') continue;  // CR LF is one line end
      std::printf("%s\n", visible(line).c_str());
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) std::printf("%s\n", visible(line).c_str());
  return kDone;
}

// The records in slot order, each with its sequence number, key and the
// local time it was written; empty slots left out.
int cmdDupes(const Options& o) {
  uint32_t capacity = 0, count = 0;
  // The lines are collected rather than printed at once, because the heading with capacity and
  // count comes first and both are known only after the whole file is read. If reading fails, no
  // partial listing appears.
  std::string lines;
  Env& env = Env::get();
  Status st = readDupeFile(o.base, &capacity, [&](uint32_t slot, const DupeRecord& r) {
    // A key of 0 marks an empty slot, which is not counted either.
    if (r.iKey == 0) return;
    ++count;
    const LocalTime t = env.localTime(static_cast<std::time_t>(r.iTime));
    char line[128];
    std::snprintf(line, sizeof line, "%u\t%llu\t%016llx\t%04d-%02d-%02d %02d:%02d:%02d\n", slot,
                  static_cast<unsigned long long>(r.iSequence), static_cast<unsigned long long>(r.iKey), t.year,
                  t.month, t.day, t.hour, t.minute, t.second);
    lines += line;
  });
  if (!st) return fail("dupes: " + st.message());
  std::printf("%s: DupeHistory %u, %u records\n", o.base.c_str(), capacity, count);
  std::fputs(lines.c_str(), stdout);
  return kDone;
}

int cmdCheck(const Options& o, Format f) {
  BaseReport report;
  Status s = f == Format::kSquish ? checkSquishBase(o.base, &report) : checkMsgBase(o.base, o.echo, &report);
  // A check that could not be carried out ends with kFailed, apart from kProblems for one that
  // found something. Notes are printed but do not affect the status.
  if (!s) return fail(s.message());
  for (const std::string& p : report.problems) std::printf("%s\n", p.c_str());
  for (const std::string& n : report.notes) std::printf("note: %s\n", n.c_str());
  if (report.problems.empty()) {
    std::printf("%s: no problems found\n", o.base.c_str());
    return kDone;
  }
  std::printf("%s: %zu problem%s found\n", o.base.c_str(), report.problems.size(),
              report.problems.size() == 1 ? "" : "s");
  return kProblems;
}

int cmdPack(const Options& o, Format f) {
  // Having nothing to pack is not a failure, so a script may run pack over bases of both kinds.
  if (f != Format::kSquish) {
    std::printf("%s: a *.MSG area has no free space to pack\n", o.base.c_str());
    return kDone;
  }
  // Both sizes are those of the .sqd file alone; the index is not included.
  int64_t before = Env::get().fileSize(sqdPathOf(o.base));
  BaseReport report;
  if (Status s = packSquishBase(o.base, &report); !s) return fail("pack: " + s.message());
  int64_t after = Env::get().fileSize(sqdPathOf(o.base));
  // Problems reported by a pack that succeeded are things left out of the new base. They are
  // printed, but the status stays kDone.
  for (const std::string& p : report.problems) std::printf("not kept: %s\n", p.c_str());
  for (const std::string& n : report.notes) std::printf("note: %s\n", n.c_str());
  std::printf("%s: packed, %lld bytes before, %lld after\n", o.base.c_str(), static_cast<long long>(before),
              static_cast<long long>(after));
  return kDone;
}

int cmdPost(const Options& o, Format f) {
  // Names and addresses are checked before standard input is read and before the base is opened,
  // since opening may create it: a mistyped address leaves no new empty base behind.
  if (!o.haveFrom || !o.haveTo || !o.haveSubject) return fail("post needs --from, --to and --subject");
  MsgHeader h;
  if (!o.orig.empty() && !parseAddress(o.orig, o.zone, &h.iOrig)) return fail("post: not an address: " + o.orig);
  if (!o.dest.empty() && !parseAddress(o.dest, o.zone, &h.iDest)) return fail("post: not an address: " + o.dest);
  h.setFrom(o.from.c_str());
  h.setTo(o.to.c_str());
  h.setSubject(o.subject.c_str());
  h.iAttr = o.attr;
  stampNewMessage(&h, 0);

  // The stream buffer iterators take every byte up to the end of input, white space included. The
  // extra parentheses around the first argument keep the line from being parsed as a function
  // declaration.
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string text = messageTextFromLines(in);

  // An existing base keeps its format. Where none was found, a Squish base is created unless --msg
  // asks for a *.MSG area.
  bool squish = f == Format::kSquish || (f == Format::kNone && !o.msg);
  std::unique_ptr<MsgArea> area;
  Status opened = openBase(o.base, BaseOpenMode::kCreateIfMissing, squish ? BaseType::kSquish : BaseType::kMsg,
                           o.echo ? kEchoArea : 0, &area);
  if (!opened) return fail("post: " + opened.message());

  std::string control;
  // The MSGID line is built from the origin address, so without --orig the control information
  // stays empty. The serial is drawn only after the base has opened, so a base that cannot be
  // opened uses none up.
  if (!o.orig.empty()) {
    // One serial for the whole system; the file an earlier version kept
    // beside the base is read so that the serial starts above it.
    uint32_t serial;
    std::string old = squish ? oldSerialPathOf(o.base) : msgdir::oldSerialPathIn(o.base);
    std::string state = o.serial.empty() ? msgIdSerialFile() : o.serial;
    if (Status s = nextMsgIdSerial(state, &serial, {old}); !s) return fail("post: " + s.message());
    control = msgIdLine(NetAddr::fromRaw(h.iOrig), serial);
  }
  if (!area->lock()) return fail("cannot lock " + o.base);
  std::unique_ptr<MsgHandle> m;
  // The write is tried only if the message could be created; m may still be null afterwards, which
  // is why it is tested before the close.
  bool ok = area->openMessage(MsgOpenMode::kCreate, 0, &m).isOk() &&
            m->write(false, &h, text.data(), static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size()),
                     static_cast<uint32_t>(control.size()), control.c_str());
  // Number and unique id are taken while the handle is still open, for the closing report.
  uint32_t number = ok ? m->number() : 0, uid = ok ? m->uid() : 0;
  // The close stands before the && so that it runs even after a failed write, and a failure in
  // closing also spoils ok. The area's close below follows the same pattern. The handle is closed
  // before the area is unlocked, so the whole write happens under the lock.
  if (m) ok = m->close() && ok;
  area->unlock();
  ok = area->close() && ok;
  if (!ok) return fail("post: the message could not be written to " + o.base);
  std::printf("%s: posted message %u (unique id %u)\n", o.base.c_str(), number, uid);
  return kDone;
}

// Arguments are fully checked before startup, so the early returns need no shutdown. From startup
// on, each command only sets status, and a new command must do the same for shutdown and the flush
// to be reached.
int run(int argc, char** argv) {
  Options o;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not see
    // it again. A value starting with a dash is taken as it stands: after --subject, "--echo"
    // becomes the subject.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kDone;
    } else if (a == "--echo") {
      o.echo = true;
    } else if (a == "--msg") {
      o.msg = true;
    } else if (a == "--zone") {
      std::string z;
      uint32_t v;
      // The limit of 65535 makes the narrowing to 16 bits below lossless.
      if (!value(&z) || !parseUnsigned(z, 65535, &v) || v == 0) return fail("--zone needs a zone number");
      o.zone = static_cast<uint16_t>(v);
    } else if (a == "--from") {
      if (!(o.haveFrom = value(&o.from))) return fail("--from needs a name");
    } else if (a == "--to") {
      if (!(o.haveTo = value(&o.to))) return fail("--to needs a name");
    } else if (a == "--subject") {
      if (!(o.haveSubject = value(&o.subject))) return fail("--subject needs a text");
    } else if (a == "--orig") {
      if (!value(&o.orig)) return fail("--orig needs an address");
    } else if (a == "--dest") {
      if (!value(&o.dest)) return fail("--dest needs an address");
    } else if (a == "--attr") {
      std::string list;
      if (!value(&list)) return fail("--attr needs a list of attributes");
      // parseAttributes starts from 0, so the list replaces the default local attribute, and when
      // --attr is repeated the last one counts.
      std::string bad = parseAttributes(list, &o.attr);
      if (!bad.empty()) return fail("--attr: unknown attribute " + bad + " (qvbase --help for the names)");
      o.haveAttr = true;
    } else if (a == "--serial") {
      if (!value(&o.serial) || o.serial.empty()) return fail("--serial needs a file");
    } else if (a.size() > 1 && a[0] == '-') {
      return fail("unknown option " + a + " (qvbase --help for the usage)");
    } else {
      // Words may stand anywhere among the options. A lone "-" lands here too, as it is too short
      // to be an option.
      words.push_back(a);
    }
  }
  if (words.empty()) return fail("no command given (qvbase --help for the usage)");
  o.command = words[0];
  static const char* const kCommands[] = {"info", "list", "show", "check", "pack", "post", "dupes"};
  bool known = false;
  for (const char* c : kCommands) known = known || o.command == c;
  if (!known) return fail("unknown command " + o.command + " (qvbase --help for the usage)");
  size_t want = o.command == "show" ? 3 : 2;
  if (words.size() < want)
    return fail(o.command + ": " +
                (words.size() >= 2 ? "no message number" : o.command == "dupes" ? "no file named" : "no base named"));
  if (words.size() > want) return fail(o.command + ": too many arguments");
  o.base = trimTrailingSeparators(words[1]);
  if (o.command == "show") o.number = words[2];
  // --echo and --zone are missing from this test because they are accepted with every command.
  bool postOnly = o.haveFrom || o.haveTo || o.haveSubject || !o.orig.empty() || !o.dest.empty() || o.msg ||
                  !o.serial.empty() || o.haveAttr;
  if (postOnly && o.command != "post") return fail(o.command + ": post options given");

  startup(o.zone);
  // What the library repairs in a base another program left half written.
  setNoticeSink([](const std::string& line) { std::fprintf(stderr, "qvbase: note: %s\n", line.c_str()); });
  Format f = formatOf(o);
  int status;
  if (o.command == "dupes") {
    status = cmdDupes(o);
  } else if (o.command == "post") {
    // This comes before the test for kNone because post may create the base it is given; the
    // commands after that test need an existing one.
    status = cmdPost(o, f);
  } else if (f == Format::kNone) {
    status = fail("no base " + o.base + " (neither " + sqdPathOf(o.base) + " nor a directory)");
  } else if (o.command == "info") {
    status = cmdInfo(o, f);
  } else if (o.command == "list") {
    status = cmdList(o, f);
  } else if (o.command == "show") {
    status = cmdShow(o, f);
  } else if (o.command == "check") {
    status = cmdCheck(o, f);
  } else {
    status = cmdPack(o, f);
  }
  shutdown();
  std::fflush(stdout);
  return status;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) { return qv::run(argc, argv); }
