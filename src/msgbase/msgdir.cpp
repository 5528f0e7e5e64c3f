#include "msgbase/msgdir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "msgbase/ctrlinfo.h"
#include "msgbase/msgdate.h"
#include "platform/env.h"
#include "support/byteorder.h"

namespace qv {

const char kMsgHighWaterName[] = "-=|smapi internal|=-";

namespace {

constexpr size_t kHdr = 190;                  // the stored header
constexpr uint32_t kMaxFileNumber = 65535;    // reply links hold 16 bits
constexpr int64_t kMaxFileSize = 64ll << 20;  // larger files are refused
constexpr int kCreateAttempts = 1000;
const char kHighWaterSubject[] = "High wadda' mark";

// Offsets of the stored header.
enum : size_t {
  kOffFrom = 0,
  kOffTo = 36,
  kOffSubject = 72,
  kOffDateText = 144,
  kOffTimesRead = 164,
  kOffDestNode = 166,
  kOffOrigNode = 168,
  kOffCost = 170,
  kOffOrigNet = 172,
  kOffDestNet = 174,
  kOffWritten = 176,
  kOffArrived = 180,
  kOffReplyTo = 184,
  kOffAttr = 186,
  kOffNextReply = 188,
};

// A text field bounded by its size (a sloppy writer may leave out the NUL).
std::string fieldText(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

void putField(uint8_t* p, size_t n, const char* s, size_t sMax) {
  size_t len = 0;
  while (len < sMax && len + 1 < n && s[len] != 0) ++len;
  std::memcpy(p, s, len);
}

// ---- dates -------------------------------------------------------------

// The FTS-0001 variant of the header keeps zones and points where the dates
// lie; what it leaves there rarely reads as a date from 1980 to 2030.
bool plausible(PackedDateTime d) {
  if (d == PackedDateTime{}) return false;
  DateFields f = unpackDate(d);
  return isInRange(f) && f.years <= 2030 - 1980;
}

// The date text as a date, when it is one.
bool dateFromText(const std::string& text, PackedDateTime* out) {
  DateFields f;
  if (!readDateText(text, &f) || !isInRange(f)) return false;
  *out = packDate(f);
  return true;
}

// ---- control information ----------------------------------------------

// Whether the control information has a line of this kind ("INTL", ...).
bool hasLine(const std::string& control, const char* word) {
  std::string line;
  return findControlLine(control, word, &line);
}

// The lines a netmail carries for what its header cannot hold: INTL when a
// zone is not the default one, FMPT and TOPT for points; each only when the
// control information has no line of that kind.
std::string addressLines(const MsgHeader& h, const std::string& control) {
  uint16_t zone = defaultZone();
  uint16_t oz = h.iOrig.iZone ? h.iOrig.iZone : zone, dz = h.iDest.iZone ? h.iDest.iZone : zone;
  std::string out;
  char buf[96];
  if ((oz != zone || dz != zone) && !hasLine(control, "INTL")) {
    std::snprintf(buf, sizeof buf, "\x01INTL %u:%u/%u %u:%u/%u\r", dz, h.iDest.iNet, h.iDest.iNode, oz,
                  h.iOrig.iNet, h.iOrig.iNode);
    out += buf;
  }
  if (h.iOrig.iPoint && !hasLine(control, "FMPT")) {
    std::snprintf(buf, sizeof buf, "\x01" "FMPT %u\r", h.iOrig.iPoint);
    out += buf;
  }
  if (h.iDest.iPoint && !hasLine(control, "TOPT")) {
    std::snprintf(buf, sizeof buf, "\x01TOPT %u\r", h.iDest.iPoint);
    out += buf;
  }
  return out;
}

// ---- file names --------------------------------------------------------

// A message file: a positive decimal stem without leading zeros and the
// extension .msg in any case.
bool parseMsgName(const std::string& name, uint32_t* number, bool* lowerCase) {
  if (name.size() < 5 || name.size() > 13) return false;
  size_t stem = name.size() - 4;
  std::string ext = name.substr(stem);
  bool lower = ext == ".msg";
  if (!lower && !(ext[0] == '.' && (ext[1] | 32) == 'm' && (ext[2] | 32) == 's' && (ext[3] | 32) == 'g'))
    return false;
  if (name[0] < '1' || name[0] > '9') return false;
  uint64_t v = 0;
  for (size_t i = 0; i < stem; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + (name[i] - '0');
  }
  if (v == 0 || v > 0xFFFFFFFFu) return false;
  *number = static_cast<uint32_t>(v);
  if (lowerCase) *lowerCase = lower;
  return true;
}

std::string canonicalName(uint32_t number) { return std::to_string(number) + ".msg"; }

bool readAll(File& f, std::string* out) {
  int64_t size = f.size();
  if (size < 0 || size > kMaxFileSize) return false;
  out->resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out->size()) {
    long n = f.read(&(*out)[got], out->size() - got);
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  return true;
}

bool readFile(const std::string& path, std::string* out) {
  auto f = Env::get().open(path, OpenMode::kRead);
  return f && readAll(*f, out);
}

// Reads at most the header of a file (to tell a high-water record apart).
bool readHeaderBytes(const std::string& path, uint8_t out[kHdr]) {
  auto f = Env::get().open(path, OpenMode::kRead);
  if (!f) return false;
  size_t got = 0;
  while (got < kHdr) {
    long n = f->read(out + got, kHdr - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == kHdr;
}

bool isHighWaterRecord(const uint8_t* raw) {
  return fieldText(raw + kOffFrom, 36) == kMsgHighWaterName ||
         fieldText(raw + kOffSubject, 72) == kHighWaterSubject;
}

// A unique temporary name in the directory: never a message name, and made
// exclusively, so that another writer of the same area cannot take it.
std::unique_ptr<File> createTemp(const std::string& dir, std::string* path) {
  static uint64_t counter = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(Env::get().now());
  }();
  for (int i = 0; i < 100; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "qvtmp-%016llx.tmp", static_cast<unsigned long long>(counter++));
    *path = joinPath(dir, name);
    int err = 0;
    auto f = Env::get().open(*path, OpenMode::kExclusive, &err);
    if (f) return f;
    if (err != EEXIST) break;
  }
  return nullptr;
}

// Writes content under a temporary name, in one call; the file stays open
// for the caller. Null on failure, with nothing left behind.
std::unique_ptr<File> writeTemp(const std::string& dir, const std::string& content, std::string* path) {
  auto f = createTemp(dir, path);
  if (!f) return nullptr;
  if (!f->write(content.data(), content.size())) {
    f.reset();
    Env::get().remove(*path);
    return nullptr;
  }
  return f;
}

// The same, closed at once; "" on failure.
std::string writeTempClosed(const std::string& dir, const std::string& content) {
  std::string path;
  auto f = writeTemp(dir, content, &path);
  if (!f) return "";
  if (!f->close()) {
    Env::get().remove(path);
    return "";
  }
  return path;
}

// ---- the area ----------------------------------------------------------

enum class Mark { kAbsent, kRecord, kRealMessage, kDamaged };

struct Scan {
  std::vector<uint32_t> numbers;                       // messages, ascending
  std::unordered_map<uint32_t, std::string> oddNames;  // names that are not "N.msg"
  std::vector<uint32_t> others;  // numbers of .msg names that are no message
  uint32_t highestName = 0;      // the largest number any .msg name holds
  Mark mark = Mark::kAbsent;
  std::string markName;      // the name of 1.msg when it is there
  uint32_t markFile = 0;     // the file number the record holds
};

// One look at the directory.
Scan scanDir(const std::string& dir, bool echo) {
  Scan s;
  Env& env = Env::get();
  std::vector<std::string> names = env.findFiles(dir, "*.msg");
  std::unordered_map<uint32_t, std::pair<std::string, bool>> found;  // name, lower-case
  for (const std::string& name : names) {
    uint32_t number;
    bool lower;
    if (!parseMsgName(name, &number, &lower)) continue;
    s.highestName = std::max(s.highestName, number);
    auto it = found.find(number);
    if (it != found.end() && (it->second.second || !lower)) continue;  // lower case wins
    found[number] = {name, lower};
  }
  for (auto& [number, entry] : found) {
    const std::string& name = entry.first;
    std::string path = joinPath(dir, name);
    bool full = env.fileSize(path) >= static_cast<int64_t>(kHdr);
    if (number == 1 && echo) {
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
  std::sort(s.numbers.begin(), s.numbers.end());
  return s;
}

class MsgDirArea;

// What the area and its handles share; handles keep it alive.
struct AreaState {
  std::string dir;
  bool echo = false;
  bool open = true;
  Scan scan;
  uint32_t currentFile = 0;  // the current message, by file number
  uint32_t memoryMark = 0;   // netmail areas keep a mark in memory only
  int lockDepth = 0;

  void rescan() { scan = scanDir(dir, echo); }

  std::string nameOf(uint32_t number) const {
    auto it = scan.oddNames.find(number);
    return it != scan.oddNames.end() ? it->second : canonicalName(number);
  }
  std::string pathOf(uint32_t number) const { return joinPath(dir, nameOf(number)); }

  // Messages with a file number at or below f.
  uint32_t countUpTo(uint32_t f) const {
    return static_cast<uint32_t>(std::upper_bound(scan.numbers.begin(), scan.numbers.end(), f) -
                                 scan.numbers.begin());
  }
  uint32_t positionOf(uint32_t f) const {
    auto it = std::lower_bound(scan.numbers.begin(), scan.numbers.end(), f);
    if (it == scan.numbers.end() || *it != f) return 0;
    return static_cast<uint32_t>(it - scan.numbers.begin()) + 1;
  }
  uint32_t nextFileNumber() const {
    uint32_t highest = scan.highestName;
    if (!scan.numbers.empty()) highest = std::max(highest, scan.numbers.back());
    uint32_t n = highest + 1;
    if (echo && n < 2) n = 2;  // 1.msg is the high-water record's
    return n;
  }
  void insert(uint32_t f) {
    auto it = std::lower_bound(scan.numbers.begin(), scan.numbers.end(), f);
    if (it == scan.numbers.end() || *it != f) scan.numbers.insert(it, f);
    scan.highestName = std::max(scan.highestName, f);
  }
  void erase(uint32_t f) {
    auto it = std::lower_bound(scan.numbers.begin(), scan.numbers.end(), f);
    if (it != scan.numbers.end() && *it == f) scan.numbers.erase(it);
    scan.oddNames.erase(f);
    // The next new message goes above the highest file that is there.
    scan.highestName = scan.numbers.empty() ? 0 : scan.numbers.back();
    for (uint32_t o : scan.others) scan.highestName = std::max(scan.highestName, o);
  }
};

// The stored header from the in-memory one; times read and cost come from
// the file's own header when there is one.
void encodeHeader(const MsgHeader& h, const uint8_t* old, uint8_t out[kHdr]) {
  std::memset(out, 0, kHdr);
  putField(out + kOffFrom, 36, h.iFrom, kFromSize);
  putField(out + kOffTo, 36, h.iTo, kToSize);
  putField(out + kOffSubject, 72, h.iSubject, kSubjectSize);
  putField(out + kOffDateText, 20, h.iDateText, kDateTextSize);
  if (old) {
    std::memcpy(out + kOffTimesRead, old + kOffTimesRead, 2);
    std::memcpy(out + kOffCost, old + kOffCost, 2);
  }
  putLe16(out + kOffDestNode, h.iDest.iNode);
  putLe16(out + kOffOrigNode, h.iOrig.iNode);
  putLe16(out + kOffOrigNet, h.iOrig.iNet);
  putLe16(out + kOffDestNet, h.iDest.iNet);
  putLe16(out + kOffWritten, h.iDateWritten.iDate);
  putLe16(out + kOffWritten + 2, h.iDateWritten.iTime);
  putLe16(out + kOffArrived, h.iDateArrived.iDate);
  putLe16(out + kOffArrived + 2, h.iDateArrived.iTime);
  putLe16(out + kOffReplyTo, static_cast<uint16_t>(h.iReplyTo <= kMaxFileNumber ? h.iReplyTo : 0));
  putLe16(out + kOffAttr, static_cast<uint16_t>(h.iAttr & 0xFFFF));
  // One reply link fits: the first slot in use.
  uint32_t reply = 0;
  for (uint32_t r : h.iReplies)
    if (r != 0 && r != 0xFFFFFFFFu) {
      reply = r;
      break;
    }
  putLe16(out + kOffNextReply, static_cast<uint16_t>(reply <= kMaxFileNumber ? reply : 0));
}

void decodeHeader(const uint8_t* raw, MsgHeader* h) {
  *h = MsgHeader();
  h->setFrom(fieldText(raw + kOffFrom, 36).c_str());
  h->setTo(fieldText(raw + kOffTo, 36).c_str());
  h->setSubject(fieldText(raw + kOffSubject, 72).c_str());
  std::string dateText = fieldText(raw + kOffDateText, 20);
  h->setDateText(dateText.c_str());
  uint16_t zone = defaultZone();
  h->iOrig = RawAddr{zone, getLe16(raw + kOffOrigNet), getLe16(raw + kOffOrigNode), 0};
  h->iDest = RawAddr{zone, getLe16(raw + kOffDestNet), getLe16(raw + kOffDestNode), 0};
  PackedDateTime written{getLe16(raw + kOffWritten), getLe16(raw + kOffWritten + 2)};
  PackedDateTime arrived{getLe16(raw + kOffArrived), getLe16(raw + kOffArrived + 2)};
  // The date text is the more reliable source when the bytes hold
  // something else (zones and points in the FTS-0001 variant).
  if (plausible(written)) h->iDateWritten = written;
  else dateFromText(dateText, &h->iDateWritten);
  if (plausible(arrived)) h->iDateArrived = arrived;
  h->iReplyTo = getLe16(raw + kOffReplyTo);
  h->iReplies[0] = getLe16(raw + kOffNextReply);
  h->iAttr = getLe16(raw + kOffAttr);
}

std::string markContent(uint32_t markFile) {
  MsgHeader h;
  h.setFrom(kMsgHighWaterName);
  h.setTo(kMsgHighWaterName);
  h.setSubject(kHighWaterSubject);
  stampNewMessage(&h, 0);
  h.iAttr = kAttrPrivate | kAttrReceived | kAttrSent | kAttrLocal;
  h.iReplyTo = markFile;
  uint8_t raw[kHdr];
  encodeHeader(h, nullptr, raw);
  std::string content(reinterpret_cast<const char*>(raw), kHdr);
  content += "NOECHO\r\rNot a message: this file keeps the high-water mark of the echo area.\r";
  content.push_back('\0');
  return content;
}

class MsgDirHandle : public MsgHandle {
 public:
  // A new message, not on disk until its first write.
  explicit MsgDirHandle(std::shared_ptr<AreaState> area) : iArea(std::move(area)) {}

  // An existing message read from its file; false when it cannot be read.
  bool load(uint32_t file) {
    std::string path = iArea->pathOf(file);
    std::string bytes;
    if (!readFile(path, &bytes) || bytes.size() < kHdr) return false;
    iDiskSize = bytes.size();
    iFile = file;
    iName = iArea->nameOf(file);
    iOnDisk = true;
    std::memcpy(iRaw, bytes.data(), kHdr);
    iHaveRaw = true;
    decodeHeader(iRaw, &iHeader);
    size_t end = bytes.find('\0', kHdr);
    std::string raw = bytes.substr(kHdr, end == std::string::npos ? std::string::npos : end - kHdr);
    splitControlInfo(raw, &iControl, &iText);
    completeAddresses(iControl, &iHeader.iOrig, &iHeader.iDest);
    iTotal = iGiven = iText.size();
    return true;
  }

  // A late write error of the last store shows here.
  bool close() override {
    bool ok = !iPin || iPin->close();
    iPin.reset();
    return ok;
  }

  long read(MsgHeader* header, uint32_t offset, uint32_t textLength, char* text, uint32_t controlLength,
            char* control) override {
    if (header) *header = iHeader;
    if (control && controlLength > 0) copyOut(iControl, 0, controlLength, control);
    long count = 0;
    if (text && textLength > 0) count = copyOut(iText, offset, textLength, text);
    return count;
  }

  bool write(bool append, const MsgHeader* header, const char* text, uint32_t textLength,
             uint32_t totalTextLength, uint32_t controlLength, const char* control) override {
    if (!iArea->open) return false;
    if (textLength > 0 && !text) return false;
    std::string piece = text ? cut(text, textLength) : std::string();
    bool newControl = control && controlLength > 0;
    if (!append) {
      bool headerOnly = iOnDisk && textLength == 0 && totalTextLength == 0 && !newControl;
      if (!headerOnly && textLength > totalTextLength) return false;  // beyond the declared length
      MsgHeader h = header ? *header : iHeader;
      if (headerOnly) return store(h, iControl, iText);
      std::string ctl = newControl ? cut(control, controlLength) : (iOnDisk ? iControl : std::string());
      if (!store(h, ctl, piece)) return false;
      iTotal = totalTextLength;
      iGiven = textLength;
      return true;
    }
    if (!iOnDisk) return false;  // nothing begun to append to
    if (static_cast<uint64_t>(iGiven) + textLength > iTotal) return false;
    MsgHeader h = header ? *header : iHeader;
    std::string ctl = newControl ? cut(control, controlLength) : iControl;
    if (!store(h, ctl, iText + piece)) return false;
    iGiven += textLength;
    return true;
  }

  uint32_t textLength() override { return static_cast<uint32_t>(iText.size()); }
  uint32_t controlLength() override { return static_cast<uint32_t>(iControl.size()); }
  uint32_t number() override { return iOnDisk ? iArea->positionOf(iFile) : 0; }
  uint32_t uid() override { return iOnDisk ? iFile : 0; }

 private:
  static std::string cut(const char* s, uint32_t n) {
    const void* nul = std::memchr(s, 0, n);
    return std::string(s, nul ? static_cast<const char*>(nul) - s : n);
  }

  // Copies what fits; a NUL after it when there is room.
  static long copyOut(const std::string& from, uint32_t offset, uint32_t room, char* to) {
    size_t n = offset < from.size() ? std::min<size_t>(from.size() - offset, room) : 0;
    if (n) std::memcpy(to, from.data() + offset, n);
    if (n < room) to[n] = 0;
    return static_cast<long>(n);
  }

  std::string compose(const MsgHeader& h, const std::string& control, const std::string& text,
                      uint8_t raw[kHdr]) const {
    encodeHeader(h, iHaveRaw ? iRaw : nullptr, raw);
    std::string content(reinterpret_cast<const char*>(raw), kHdr);
    if (!iArea->echo) content += addressLines(h, control);
    content += toPacketControl(control);
    content += text;
    content.push_back('\0');
    return content;
  }

  // The file holds what this handle read or wrote last: the same size and
  // the same header.
  bool stillOurs(const std::string& path) const {
    auto f = Env::get().open(path, OpenMode::kRead);
    if (!f || f->size() != static_cast<int64_t>(iDiskSize)) return false;
    uint8_t now[kHdr];
    return f->readAt(0, now, kHdr) == static_cast<long>(kHdr) && std::memcmp(now, iRaw, kHdr) == 0;
  }

  // Stores the whole message: a new one under a fresh number that no file
  // holds, an existing one again over its own name.
  bool store(const MsgHeader& h, const std::string& control, const std::string& text) {
    Env& env = Env::get();
    AreaState& a = *iArea;
    uint8_t raw[kHdr];
    std::string content = compose(h, control, text, raw);
    std::string temp;
    auto pin = writeTemp(a.dir, content, &temp);
    if (!pin) return false;
    if (!iOnDisk) {
      uint32_t number = 0;
      bool done = false;
      for (int attempt = 0; attempt < kCreateAttempts && !done; ++attempt) {
        number = a.nextFileNumber();
        if (number > kMaxFileNumber) break;
        std::string target = joinPath(a.dir, canonicalName(number));
        if (env.renameNoReplace(temp, target)) {
          done = true;
        } else if (!env.exists(target) || !env.exists(temp)) {
          break;  // not a taken name: the host refuses
        } else {
          // Another program was faster (or the name is taken by a file we
          // do not count): look again, above what is there.
          a.rescan();
          a.scan.highestName = std::max(a.scan.highestName, number);
        }
      }
      if (!done) {
        pin.reset();
        env.remove(temp);
        return false;
      }
      iFile = number;
      iName = canonicalName(number);
      iOnDisk = true;
      a.insert(number);
      a.currentFile = number;
    } else {
      // The message must still be the one this handle read or wrote: a
      // file deleted meanwhile (and its number perhaps given to another
      // message) is never written over.
      std::string path = joinPath(a.dir, iName);
      if (!stillOurs(path) || !env.rename(temp, path)) {
        pin.reset();
        env.remove(temp);
        return false;
      }
      if (iPin) iPin->close();
    }
    iPin = std::move(pin);  // a late write error shows at close
    iDiskSize = content.size();
    std::memcpy(iRaw, raw, kHdr);
    iHaveRaw = true;
    iHeader = h;
    // What a reader of the file gets: the 16 stored attribute bits, one
    // reply link, the address lines in the control information.
    MsgHeader back;
    decodeHeader(raw, &back);
    iHeader.iAttr = back.iAttr;
    iHeader.iReplyTo = back.iReplyTo;
    std::fill(std::begin(iHeader.iReplies), std::end(iHeader.iReplies), 0u);
    iHeader.iReplies[0] = back.iReplies[0];
    iHeader.iUmsgId = 0;
    iHeader.iUnused = 0;
    iControl = control;
    if (!a.echo) {
      std::string lines = addressLines(h, control);
      if (!lines.empty()) {
        std::string extra, rest;
        splitControlInfo(lines, &extra, &rest);
        iControl = extra + control;
      }
    }
    iText = text;
    return true;
  }

  std::shared_ptr<AreaState> iArea;
  std::unique_ptr<File> iPin;  // the file this handle wrote last, still open
  uint32_t iFile = 0;
  std::string iName;
  bool iOnDisk = false;
  uint64_t iDiskSize = 0;  // the size of the file as read or written
  uint8_t iRaw[kHdr] = {};
  bool iHaveRaw = false;
  MsgHeader iHeader;
  std::string iControl, iText;
  uint64_t iTotal = 0, iGiven = 0;
};

class MsgDirArea : public MsgArea {
 public:
  explicit MsgDirArea(std::shared_ptr<AreaState> state) : iState(std::move(state)) {}
  ~MsgDirArea() override { close(); }

  bool close() override {
    iState->open = false;
    return true;
  }

  std::unique_ptr<MsgHandle> openMessage(MsgOpenMode mode, long number) override {
    AreaState& a = *iState;
    if (!a.open) return nullptr;
    if (mode == MsgOpenMode::Create) {
      if (number != 0) return nullptr;
      return std::make_unique<MsgDirHandle>(iState);
    }
    if (number == 0) {
      a.currentFile = 0;
      return nullptr;
    }
    for (;;) {
      uint32_t current = a.countUpTo(a.currentFile);
      long n = number;
      if (number == -1) n = current;
      else if (number == -2) n = static_cast<long>(current) - 1;
      else if (number == kMsgNext) n = static_cast<long>(current) + 1;
      if (n < 1 || static_cast<unsigned long>(n) > a.scan.numbers.size()) return nullptr;
      uint32_t file = a.scan.numbers[n - 1];
      auto h = std::make_unique<MsgDirHandle>(iState);
      if (h->load(file)) {
        a.currentFile = file;
        return h;
      }
      // Another program deleted it since the last look: it is gone from
      // the numbering too, and a walk goes on with the one after it.
      if (Env::get().exists(a.pathOf(file))) return nullptr;
      a.erase(file);
      if (number > 0) return nullptr;
    }
  }

  bool killMessage(uint32_t number) override {
    AreaState& a = *iState;
    if (!a.open || number < 1 || number > a.scan.numbers.size()) return false;
    uint32_t file = a.scan.numbers[number - 1];
    std::string path = a.pathOf(file);
    if (!Env::get().remove(path) && Env::get().exists(path)) return false;
    // The current message keeps its file number: when it was this one, the
    // one before it is now current.
    a.erase(file);
    return true;
  }

  // There is no base-wide lock for these areas; a lock is a good moment to
  // look at what other programs wrote meanwhile.
  bool lock() override {
    if (!iState->open) return false;
    if (iState->lockDepth++ == 0) iState->rescan();
    return true;
  }
  void unlock() override {
    if (iState->lockDepth > 0) --iState->lockDepth;
  }

  uint32_t msgnToUid(uint32_t number) override {
    const auto& v = iState->scan.numbers;
    return number >= 1 && number <= v.size() ? v[number - 1] : 0;
  }
  uint32_t uidToMsgn(uint32_t uid) override { return uid ? iState->positionOf(uid) : 0; }

  uint32_t highWater() override {
    AreaState& a = *iState;
    if (!a.echo) return a.countUpTo(a.memoryMark);
    refreshMark();
    return a.scan.mark == Mark::kRecord ? a.countUpTo(a.scan.markFile) : 0;
  }

  bool setHighWater(uint32_t number) override {
    AreaState& a = *iState;
    if (!a.open) return false;
    // Never ahead of the last message: the next one written must still
    // count as new.
    if (number > a.scan.numbers.size()) number = static_cast<uint32_t>(a.scan.numbers.size());
    uint32_t file = number ? a.scan.numbers[number - 1] : 0;
    if (!a.echo) {
      a.memoryMark = file;
      return true;
    }
    return writeMark(file);
  }

  uint32_t numMessages() override { return static_cast<uint32_t>(iState->scan.numbers.size()); }
  uint32_t currentMessage() override { return iState->countUpTo(iState->currentFile); }

 private:
  // 1.msg as it is now (another program may have set the mark).
  void refreshMark() {
    AreaState& a = *iState;
    if (a.scan.mark != Mark::kRecord) return;
    uint8_t raw[kHdr];
    if (readHeaderBytes(joinPath(a.dir, a.scan.markName), raw) && isHighWaterRecord(raw))
      a.scan.markFile = getLe16(raw + kOffReplyTo);
  }

  // Into a 1.msg that is absent or already a high-water record, never over
  // a real message.
  bool writeMark(uint32_t file) {
    AreaState& a = *iState;
    Env& env = Env::get();
    std::vector<std::string> names = env.findFiles(a.dir, "1.msg");
    std::string name;
    for (const std::string& n : names)
      if (name.empty() || n == "1.msg") name = n;
    std::string temp = writeTempClosed(a.dir, markContent(file));
    if (temp.empty()) return false;
    bool ok;
    if (!name.empty()) {
      uint8_t raw[kHdr];
      std::string path = joinPath(a.dir, name);
      ok = env.fileSize(path) >= static_cast<int64_t>(kHdr) && readHeaderBytes(path, raw) &&
           isHighWaterRecord(raw) && env.rename(temp, path);
    } else {
      name = "1.msg";
      ok = env.renameNoReplace(temp, joinPath(a.dir, name));
    }
    if (!ok) {
      env.remove(temp);
      return false;
    }
    if (a.positionOf(1)) a.erase(1);  // 1.msg was a message that another program removed
    a.scan.mark = Mark::kRecord;
    a.scan.markName = name;
    a.scan.markFile = file;
    return true;
  }

  std::shared_ptr<AreaState> iState;
};

}  // namespace

Status openMsgBase(const std::string& path, BaseOpenMode mode, bool echo, std::unique_ptr<MsgArea>* area) {
  Env& env = Env::get();
  std::string dir = trimTrailingSeparators(path);
  if (dir.empty()) return Status::error(Status::Code::Invalid, "no directory named for a *.MSG area");
  if (env.isDirectory(dir)) {
    if (mode == BaseOpenMode::Create && !scanDir(dir, echo).numbers.empty())
      return Status::error(Status::Code::Exists, path + ": the area already holds messages; not created anew");
  } else if (mode == BaseOpenMode::Existing) {
    return Status::error(Status::Code::NotFound, path + ": no such directory");
  } else if (!env.makeDirs(dir)) {
    return Status::error(Status::Code::IoError, path + ": cannot create the directory");
  }
  auto state = std::make_shared<AreaState>();
  state->dir = dir;
  state->echo = echo;
  state->rescan();
  *area = std::make_unique<MsgDirArea>(std::move(state));
  return Status::ok();
}

Status msgDirInfo(const std::string& path, bool echo, MsgDirInfo* info) {
  std::string dir = trimTrailingSeparators(path);
  if (!Env::get().isDirectory(dir)) return Status::error(Status::Code::NotFound, path + ": no such directory");
  AreaState a;
  a.dir = dir;
  a.echo = echo;
  a.rescan();
  *info = MsgDirInfo();
  info->numMessages = static_cast<uint32_t>(a.scan.numbers.size());
  info->highestMessage = a.scan.numbers.empty() ? 0 : a.scan.numbers.back();
  info->nextUid = a.nextFileNumber();
  if (echo) {
    info->markBlocked = a.scan.mark == Mark::kRealMessage;
    if (a.scan.mark == Mark::kRecord) {
      info->highWaterFile = a.scan.markFile;
      info->highWater = a.countUpTo(a.scan.markFile);
    }
  }
  return Status::ok();
}

Status checkMsgBase(const std::string& path, bool echo, BaseReport* report) {
  Env& env = Env::get();
  std::string dir = trimTrailingSeparators(path);
  if (!env.isDirectory(dir)) return Status::error(Status::Code::NotFound, path + ": no such directory");
  auto problem = [&](const std::string& s) { report->problems.push_back(s); };
  auto note = [&](const std::string& s) { report->notes.push_back(s); };

  std::vector<std::string> names = env.findFiles(dir, "*");
  std::unordered_map<uint32_t, std::string> byNumber;
  std::vector<uint32_t> numbers;
  for (const std::string& name : names) {
    uint32_t number;
    bool lower;
    if (!parseMsgName(name, &number, &lower)) {
      if (name.size() > 4 && wildcardMatch("*.msg", name))
        note(name + ": not a message name (the stem is not a plain decimal number)");
      else if (wildcardMatch("qvtmp-*.tmp", name))
        note(name + ": a temporary file left by an interrupted write");
      continue;
    }
    auto it = byNumber.find(number);
    if (it != byNumber.end()) {
      const std::string& hidden = lower ? it->second : name;
      problem(hidden + ": hidden by a file of the same number in another case");
      if (lower) it->second = name;
      continue;
    }
    byNumber[number] = name;
    numbers.push_back(number);
  }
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
    if (size < static_cast<int64_t>(kHdr)) {
      problem(name + ": shorter than the 190-byte header (" + std::to_string(size < 0 ? 0 : size) +
              " bytes), not a message");
      continue;
    }
    std::string bytes;
    if (!readFile(file, &bytes) || bytes.size() < kHdr) {
      problem(name + ": cannot be read");
      continue;
    }
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(bytes.data());
    if (echo && number == 1) {
      if (isHighWaterRecord(raw)) {
        haveMark = true;
        markFile = getLe16(raw + kOffReplyTo);
        continue;
      }
      problem(name + ": a real message in an echo area, so the high-water mark cannot be stored "
                     "(the area needs renumbering)");
    } else if (!echo && number == 1 && isHighWaterRecord(raw)) {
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
    if (!plausible(written) && !dateFromText(fieldText(raw + kOffDateText, 20), &parsed))
      note(name + ": neither the date written nor the date text is a valid date");
    if (number > kMaxFileNumber) note(name + ": above 65535, reply links cannot name it");
    links.push_back({number, getLe16(raw + kOffReplyTo), getLe16(raw + kOffNextReply)});
  }
  for (const Links& l : links) {
    std::string name = byNumber[l.number];
    if (l.replyTo && !std::binary_search(messages.begin(), messages.end(), l.replyTo))
      note(name + ": reply-to " + std::to_string(l.replyTo) + " names no message");
    if (l.nextReply && !std::binary_search(messages.begin(), messages.end(), l.nextReply))
      note(name + ": next reply " + std::to_string(l.nextReply) + " names no message");
  }
  if (haveMark) {
    uint32_t highest = messages.empty() ? 0 : messages.back();
    uint32_t next = std::max<uint32_t>(std::max(highest, numbers.empty() ? 0 : numbers.back()) + 1, 2);
    if (markFile >= next)
      problem("high-water mark " + std::to_string(markFile) + " is not below the next unique id " +
              std::to_string(next));
  }
  return Status::ok();
}

}  // namespace qv
