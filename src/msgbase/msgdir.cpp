// The *.MSG area and its message handles: numbering, reading, storing,
// deleting and the high-water mark.
#include "msgbase/msgdir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "msgbase/ctrlinfo.h"
#include "msgbase/hostfailure.h"
#include "msgbase/msgfile.h"
#include "msgbase/msgname.h"
#include "msgbase/msgscan.h"
#include "msgbase/msgtemp.h"
#include "msgbase/msgtext.h"
#include "platform/env.h"
#include "platform/freename.h"
#include "support/byteorder.h"

namespace qv {

namespace {

using namespace msgdir;

constexpr int kCreateAttempts = 1000;

// What the area and its handles share; handles keep it alive.
struct AreaState {
  AreaState(const std::string& d, bool e) : dir(d), echo(e), temps(d) {}

  std::string dir;
  bool echo = false;
  TempFiles temps;
  bool open = true;
  Scan scan;
  uint32_t currentFile = 0;  // the current message, by file number
  uint32_t memoryMark = 0;   // netmail areas keep a mark in memory only
  int lockDepth = 0;
  // While a toss holds its writes: the messages stored since the last mark
  // and the size each was written with, so that a cut back can take them
  // off again (one another program rewrote meanwhile is no longer ours).
  bool buffered = false;
  std::vector<std::pair<uint32_t, uint64_t>> sinceMark;
  uint32_t cutAbove = 0;  // the highest number a cut back took off

  void noteWritten(uint32_t f, uint64_t size, bool isNew) {
    if (!buffered) return;
    for (auto& [file, written] : sinceMark)
      if (file == f) {
        written = size;
        return;
      }
    if (isNew) sinceMark.emplace_back(f, size);
  }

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
    highest = std::max(highest, cutAbove);
    uint32_t n = highest + 1;
    if (echo && n <= kHighWaterFile) n = kHighWaterFile + 1;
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

class MsgDirHandle : public MsgHandle {
 public:
  // A new message, not on disk until its first write.
  explicit MsgDirHandle(std::shared_ptr<AreaState> area) : iArea(std::move(area)) {}

  // An existing message read from its file, or why it cannot be read.
  Status load(uint32_t file) {
    std::string path = iArea->pathOf(file);
    std::string bytes;
    if (Status st = readMessageFile(path, &bytes); !st) return st;
    if (bytes.size() < kHdr)
      return Status::error(Status::Code::kCorrupt, path + ": shorter than the 190-byte header, not a message");
    iDiskSize = bytes.size();
    iFile = file;
    iName = iArea->nameOf(file);
    iOnDisk = true;
    std::memcpy(iRaw, bytes.data(), kHdr);
    iHaveRaw = true;
    decodeHeader(iRaw, &iHeader);
    // The text is every byte after the header.
    std::string raw = storedText(std::string_view(bytes).substr(kHdr));
    splitControlInfo(raw, &iControl, &iText);
    completeAddresses(iControl, &iHeader.iOrig, &iHeader.iDest);
    iTotal = iGiven = iText.size();
    return Status::ok();
  }

  // A late write error of the last store shows here.
  bool close() override {
    bool ok = !iPin || iPin->close();
    iPin.reset();
    return ok;
  }

  Status read(MsgHeader* header, uint32_t offset, uint32_t textLength, char* text, uint32_t controlLength,
              char* control, uint32_t* textRead) override {
    if (header) *header = iHeader;
    if (control && controlLength > 0) copyOut(iControl, 0, controlLength, control);
    uint32_t count = 0;
    if (text && textLength > 0) count = copyOut(iText, offset, textLength, text);
    if (textRead) *textRead = count;
    return Status::ok();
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
  static uint32_t copyOut(const std::string& from, uint32_t offset, uint32_t room, char* to) {
    size_t n = offset < from.size() ? std::min<size_t>(from.size() - offset, room) : 0;
    if (n) std::memcpy(to, from.data() + offset, n);
    if (n < room) to[n] = 0;
    return static_cast<uint32_t>(n);
  }

  std::string compose(const MsgHeader& h, const std::string& control, const std::string& text,
                      uint8_t raw[kHdr]) const {
    encodeHeader(h, iHaveRaw ? iRaw : nullptr, raw);
    std::string content(reinterpret_cast<const char*>(raw), kHdr);
    if (!iArea->echo) content += addressLines(h.iOrig, h.iDest, defaultZone(), control);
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
    a.temps.sweepStale();
    auto pin = a.temps.write(content, &temp);
    if (!pin) return false;
    const bool isNew = !iOnDisk;
    if (isNew) {
      uint32_t number = 0;
      auto numbers = [&](int attempt) -> std::string {
        if (attempt > 0) {
          // Another program was faster (or the name is taken by a file we
          // do not count): look again, above what is there.
          a.rescan();
          a.scan.highestName = std::max(a.scan.highestName, number);
        }
        if (attempt >= kCreateAttempts) return std::string();
        number = a.nextFileNumber();
        if (number > kMaxFileNumber) return std::string();
        return joinPath(a.dir, canonicalName(number));
      };
      FreeName got;
      if (!renameToFreeName(temp, numbers, &got)) {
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
    a.noteWritten(iFile, content.size(), isNew);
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
      std::string lines = addressLines(h.iOrig, h.iDest, defaultZone(), control);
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

  Status openMessage(MsgOpenMode mode, long number, std::unique_ptr<MsgHandle>* out) override {
    out->reset();
    AreaState& a = *iState;
    auto refuse = [&](Status::Code code, const std::string& why) {
      return Status::error(code, a.dir + ": " + why);
    };
    if (!a.open) return refuse(Status::Code::kInvalid, "the area is closed");
    if (mode == MsgOpenMode::kCreate) {
      if (number != 0)
        return refuse(Status::Code::kInvalid, "a new message takes number 0, not " + std::to_string(number));
      *out = std::make_unique<MsgDirHandle>(iState);
      return Status::ok();
    }
    if (number == 0) {
      a.currentFile = 0;
      return refuse(Status::Code::kNotFound, "no message 0");
    }
    for (;;) {
      uint32_t current = a.countUpTo(a.currentFile);
      long n = number;
      if (number == -1) n = current;
      else if (number == -2) n = static_cast<long>(current) - 1;
      else if (number == kMsgNext) n = static_cast<long>(current) + 1;
      if (n < 1 || static_cast<unsigned long>(n) > a.scan.numbers.size())
        return refuse(Status::Code::kNotFound, "no message " + std::to_string(n));
      uint32_t file = a.scan.numbers[n - 1];
      auto h = std::make_unique<MsgDirHandle>(iState);
      Status loaded = h->load(file);
      if (loaded) {
        a.currentFile = file;
        *out = std::move(h);
        return loaded;
      }
      // Another program deleted it since the last look: it is gone from
      // the numbering too, and a walk goes on with the one after it.
      if (Env::get().exists(a.pathOf(file))) return loaded;
      a.erase(file);
      if (number > 0)
        return refuse(Status::Code::kNotFound, "message " + std::to_string(n) + " was deleted by another program");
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
  // Every message is a file of its own, written when its handle closes;
  // held, the area remembers the files since the last mark.
  Status setBuffered(bool on, size_t) override {
    iState->buffered = on;
    iState->sinceMark.clear();
    return Status::ok();
  }
  Status writeHeld() override { return Status::ok(); }
  void markWritten() override { iState->sinceMark.clear(); }
  // The messages stored since the last mark go again. Their numbers are not
  // given out again in this run, and the high-water record is not touched.
  void cutBack() override {
    AreaState& a = *iState;
    Env& env = Env::get();
    for (const auto& [file, size] : a.sinceMark) {
      a.cutAbove = std::max(a.cutAbove, file);
      const std::string path = a.pathOf(file);
      if (env.fileSize(path) != static_cast<int64_t>(size)) continue;  // not ours any more
      if (!env.remove(path) && env.exists(path)) continue;
      a.erase(file);
    }
    a.sinceMark.clear();
  }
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
    const std::string markName = canonicalName(kHighWaterFile);
    std::vector<std::string> names = env.findFiles(a.dir, markName);
    std::string name;
    for (const std::string& n : names)
      if (name.empty() || n == markName) name = n;
    std::string temp = a.temps.writeClosed(highWaterRecord(file));
    if (temp.empty()) return false;
    bool ok;
    if (!name.empty()) {
      uint8_t raw[kHdr];
      std::string path = joinPath(a.dir, name);
      ok = env.fileSize(path) >= static_cast<int64_t>(kHdr) && readHeaderBytes(path, raw) &&
           isHighWaterRecord(raw) && env.rename(temp, path);
    } else {
      name = markName;
      ok = env.renameNoReplace(temp, joinPath(a.dir, name));
    }
    if (!ok) {
      env.remove(temp);
      return false;
    }
    // 1.msg was a message that another program removed.
    if (a.positionOf(kHighWaterFile)) a.erase(kHighWaterFile);
    a.scan.mark = Mark::kRecord;
    a.scan.markName = name;
    a.scan.markFile = file;
    return true;
  }

  std::shared_ptr<AreaState> iState;
};

}  // namespace

Status openMsgBase(const BasePlace& place, BaseOpenMode mode, bool echo, std::unique_ptr<MsgArea>* area) {
  Env& env = Env::get();
  const std::string& path = place.iPath;
  const std::string& dir = place.iDir;
  if (dir.empty()) return Status::error(Status::Code::kInvalid, "no directory named for a *.MSG area");
  if (env.isDirectory(dir)) {
    if (mode == BaseOpenMode::kCreate && !scanDir(dir, echo).numbers.empty())
      return Status::error(Status::Code::kExists, path + ": the area already holds messages; not created anew");
  } else if (mode == BaseOpenMode::kExisting) {
    return Status::error(Status::Code::kNotFound, path + ": no such directory");
  } else {
    errno = 0;
    if (!env.makeDirs(dir)) return hostFailure(path + ": cannot create the directory", errno != 0 ? errno : EIO);
  }
  auto state = std::make_shared<AreaState>(dir, echo);
  state->rescan();
  *area = std::make_unique<MsgDirArea>(std::move(state));
  return Status::ok();
}

Status msgDirInfo(const std::string& path, bool echo, MsgDirInfo* info) {
  const std::string dir = basePlaceOf(path, BaseType::kMsg).iDir;
  if (!Env::get().isDirectory(dir)) return Status::error(Status::Code::kNotFound, path + ": no such directory");
  AreaState a(dir, echo);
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

}  // namespace qv
