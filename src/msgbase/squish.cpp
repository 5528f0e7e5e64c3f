// Squish areas and messages.
//
// Every change runs under the byte-0 lock of the .sqd. A new message ends
// with one write of the base header, which is what makes it visible:
// everything written before it (a new frame past the end offset, an index
// record past the count, the link of the old last frame) is ignored by
// readers until then, except that other readers refuse to follow that link
// past the end offset; the next writer puts it right. A new message is held
// in its handle until close and then written in four calls: the whole frame,
// its index record, the old last frame's link, the base header. Changes that
// take more than one visible write enter themselves in the base's journal
// first (squishjournal.h), so that a writer killed at any point leaves a
// base that every program reads, at worst with a frame unreachable until
// pack. Held appends (MsgArea::setBuffered) go the same way, through the
// same code: the messages kept under one held lock, all frames in one
// write, then all their index records, the old last frame's link and the
// base header.
#include "msgbase/squish.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "msgbase/hostfailure.h"
#include "msgbase/msgtext.h"
#include "msgbase/squishbase.h"
#include "msgbase/squishnames.h"

namespace qv {

uint32_t headerHash(const MsgHeader& h) { return squishHash(h.iTo, kToSize, (h.iAttr & kAttrReceived) != 0); }

class SquishHandle : public MsgHandle {
 public:
  SquishHandle(std::shared_ptr<SquishBase> base, bool isNew, uint32_t uid)
      : iBase(std::move(base)), iNew(isNew), iUid(uid) {}
  ~SquishHandle() override { close(); }

  bool close() override;
  Status read(MsgHeader* header, uint32_t offset, uint32_t textLength, char* text, uint32_t controlLength,
              char* control, uint32_t* textRead) override;
  bool write(bool append, const MsgHeader* header, const char* text, uint32_t textLength, uint32_t totalTextLength,
             uint32_t controlLength, const char* control) override;
  // A stored text is held with its NULs dropped; a new one as written.
  uint32_t textLength() override {
    if (!loadBody().isOk()) return 0;
    return uint32_t(iNew ? strnlen(iText.data(), iText.size()) : iText.size());
  }
  uint32_t controlLength() override {
    return loadBody().isOk() ? uint32_t(strnlen(iCtrl.data(), iCtrl.size())) : 0;
  }
  // Why the message cannot be read: named by the base and its unique id.
  Status refused(Status::Code code, const std::string& why, int sysError = 0) const {
    return Status::error(code, iBase->iBase + ": message (unique id " + std::to_string(iUid) + ") " + why, sysError);
  }
  uint32_t number() override;
  uint32_t uid() override { return iUid; }

  Status loadBody();
  // Control and text from the whole frame at frame (its frame header
  // first), as iFh describes it.
  void takeBody(const char* frame);
  // After the base's files were opened anew (a pack replaced them), the
  // message is found again by its unique id.
  bool follow();

  std::shared_ptr<SquishBase> iBase;
  bool iNew;
  uint32_t iUid;
  bool iOpen = true;
  bool iResult = true;
  MsgHeader iHdr;
  // An existing message: its frame as seen when it was opened.
  uint32_t iFrame = 0;
  SqFrameHeader iFh;
  uint32_t iGeneration = 0;
  // The stretch of the base's lock in which the frame was read (0: read
  // without the lock).
  uint64_t iSpan = 0;
  bool iBodyLoaded = false;
  // The body was read with the headers in this stretch of the lock.
  uint64_t iAheadSpan = 0;
  std::string iCtrl, iText;
  // A new message: what has been written so far.
  bool iStarted = false;
  uint32_t iTotal = 0;
  bool iCommitted = false;
};

namespace {

class SquishArea : public MsgArea {
 public:
  explicit SquishArea(std::shared_ptr<SquishBase> base) : iBase(std::move(base)) {}
  ~SquishArea() override { close(); }

  bool close() override;
  Status openMessage(MsgOpenMode mode, long number, std::unique_ptr<MsgHandle>* out) override;
  bool killMessage(uint32_t number) override { return iBase->iOpen && iBase->kill(number); }
  bool killMessages(const std::vector<uint32_t>& numbers, std::vector<uint32_t>* kept) override {
    if (iBase->iOpen) return iBase->killMany(numbers, kept);
    if (kept) kept->insert(kept->end(), numbers.begin(), numbers.end());
    return numbers.empty();
  }
  bool lock() override;
  void unlock() override;
  uint32_t msgnToUid(uint32_t number) override;
  uint32_t uidToMsgn(uint32_t uid) override { return iBase->iOpen ? iBase->numberOfUid(uid) : 0; }
  uint32_t highWater() override { return iBase->iOpen ? iBase->highWater() : 0; }
  bool setHighWater(uint32_t number) override { return iBase->iOpen && iBase->setHighWater(number); }
  uint32_t numMessages() override;
  uint32_t currentMessage() override { return iBase->iCurrent; }
  // Stored messages from the data file in large pieces; those held, and
  // all when the index cannot be read, one by one.
  void readHeaders(uint32_t from, const HeaderVisit& visit) override {
    if (!iBase->iOpen) return;
    bool goOn = true;
    if (!iBase->readHeaders(from, [&](uint32_t n, const MsgHeader* h) { return goOn = visit(n, h); })) {
      MsgArea::readHeaders(from, visit);
      return;
    }
    if (goOn) MsgArea::readHeaders(std::max(from, iBase->count() + 1), visit);
  }
  bool writeReplyFields(uint32_t number, const uint8_t (&fields)[kReplyFieldsSize]) override {
    SquishBase& b = *iBase;
    if (!b.iOpen || b.iReadOnly || !b.locked() || number == 0 || number > b.count()) return false;
    ++b.iChanges;  // what was read ahead is stale now
    const uint64_t at = uint64_t(b.iIndex[number - 1].iOffset) + kSqFrameHeaderSize + kReplyFieldsAt;
    return b.iSqd->writeAt(at, fields, kReplyFieldsSize);
  }
  Status setBuffered(bool on, size_t holdLimit) override;
  Status writeHeld() override;
  void markWritten() override;
  void cutBack() override { iBase->dropHeld(); }

 private:
  std::shared_ptr<SquishBase> iBase;
};

// A new message's frame at the end of frames: its frame header (the links
// are set when it is written), its message header, control and text. The
// frame may be longer than the message (a free frame taken again).
void appendNewFrame(std::string* frames, uint32_t frameLength, uint32_t need, const std::string& ctrl,
                    const std::string& text, const MsgHeader& hdr) {
  SqFrameHeader fh;
  fh.iFrameLength = frameLength;
  fh.iMsgLength = need;
  fh.iCtrlLength = uint32_t(ctrl.size());
  fh.iType = kSqFrameNormal;
  uint8_t heads[kSqFrameHeaderSize + kMsgHeaderSize];
  fh.encode(heads);
  hdr.encode(heads + kSqFrameHeaderSize);
  frames->append(reinterpret_cast<const char*>(heads), sizeof heads);
  frames->append(ctrl);
  frames->append(text);
}

}  // namespace

// --- the base ---

Status SquishBase::open(const std::string& base, const SqPaths& paths) {
  Env& env = Env::get();
  iBase = base;
  iPaths = paths;
  int err = 0;
  iSqd = env.open(paths.iSqd, OpenMode::kReadWrite, &err);
  if (iSqd) iSqi = env.open(paths.iSqi, OpenMode::kReadWrite, &err);
  // Out of descriptors is no reason to read only: the caller may make room.
  if ((!iSqd || !iSqi) && (err == EMFILE || err == ENFILE)) {
    const std::string& failed = iSqd ? paths.iSqi : paths.iSqd;
    iSqd.reset();
    return Status::error(Status::Code::kIoError, base + ": cannot open " + failed, err);
  }
  if (!iSqd || !iSqi) {
    iReadOnly = true;
    err = 0;
    iSqd = env.open(paths.iSqd, OpenMode::kRead, &err);
    if (!iSqd) return Status::error(Status::Code::kIoError, base + ": cannot open " + paths.iSqd, err);
    iSqi = env.open(paths.iSqi, OpenMode::kRead, &err);
    if (!iSqi) return Status::error(Status::Code::kIoError, base + ": cannot open " + paths.iSqi, err);
  }
  iHaveIds = iSqd->fileId(&iSqdId) && iSqi->fileId(&iSqiId);
  if (!load()) return Status::error(Status::Code::kCorrupt, base + ": damaged base header, or the index cannot be read");
  return Status::ok();
}

bool SquishBase::load() {
  uint8_t raw[kSqBaseHeaderSize];
  if (iSqd->readAt(0, raw, sizeof raw) != long(sizeof raw)) return false;
  int64_t size = iSqd->size();
  SqBaseHeader hdr;
  hdr.decode(raw);
  if (size < 0 || !hdr.damage(uint64_t(size)).empty()) return false;
  int64_t isize = iSqi->size();
  if (isize < 0) return false;
  size_t records = size_t(std::min<uint64_t>(hdr.iCount, uint64_t(isize) / kSqIndexRecSize));
  std::vector<uint8_t> buf(records * kSqIndexRecSize);
  if (records > 0 && iSqi->readAt(0, buf.data(), buf.size()) != long(buf.size())) return false;
  decodeIndex(buf.data(), records, &iIndex);
  iHdr = hdr;
  std::memcpy(iHdrRaw, raw, sizeof raw);
  iCheckedLast = 0;
  iLongerThanEnd = uint64_t(size) > iHdr.iEnd;
  viewUnfinished();
  bool pending = false;
  for (SquishHandle* h : iPending)
    if (h->iUid == iCurrentUid) pending = true;
  if (iCurrentUid != 0 && !pending) {
    // The current message keeps its place when others renumber the base.
    auto end = iIndex.begin() + count();
    auto it = std::lower_bound(iIndex.begin(), end, iCurrentUid,
                               [](const SqIndexRec& r, uint32_t u) { return r.iUid < u; });
    uint32_t n = uint32_t(it - iIndex.begin());
    iCurrent = it != end && it->iUid == iCurrentUid ? n + 1 : n;
  }
  return true;
}

// Another program's change shows in the base header; only then is the index
// read again.
bool SquishBase::refresh() {
  uint8_t raw[kSqBaseHeaderSize];
  if (iSqd->readAt(0, raw, sizeof raw) != long(sizeof raw)) return false;
  if (std::memcmp(raw, iHdrRaw, sizeof raw) == 0 && !iPackPending) return true;
  return load();
}

bool SquishBase::takeFileLock() {
  bool waited = false;
  if (!lockSqd(*iSqd, kSqLockWaitMs, &waited)) return false;
  if (syncAfterLock(waited)) return true;
  iSqd->unlock(0, 1);
  return false;
}

// The journal is read once per lock; it also names the files a pack of ours
// put in last. The names are looked up again when they differ from ours,
// when the lock was held by another program first (a packer holds it while
// it works), and while a pack is half done: a look at the names on every
// lock would cost a system call per message written.
bool SquishBase::syncAfterLock(bool waited) {
  SqJournal j;
  SqFiles files;
  SqJournalFound found = readJournal(&j, &files);
  bool announced = found.iPackFiles && !(files.iSqd == iSqdId && files.iSqi == iSqiId);
  if ((waited || announced || iPackPending) && !reopenIfReplaced()) return false;
  if (!refresh()) return false;
  if (iLongerThanEnd) tidyLastLink();
  bool ok;
  if (!found.iEntry) ok = recover(nullptr);
  // The journal is read again when the files open changed under us.
  else ok = announced || waited ? recover() : recover(&j);
  if (ok) dropHalfFreeChain();
  return ok;
}

void SquishBase::dropHalfFreeChain() {
  if (iReadOnly || !iHdr.halfFreeChain()) return;
  SqBaseHeader saved = iHdr;
  iHdr.iFirstFree = iHdr.iLastFree = 0;
  if (!writeHeader()) {
    iHdr = saved;  // tried again at the next lock; nothing is freed or taken meanwhile
    return;
  }
  msgNotice(iBase + ": only one end of the free chain was set; the chain is dropped, its frames wait for a pack");
}

// A pack gives the base's names to new files. Found under the lock, the new
// data file is opened and locked, then the index is opened (a pack of ours
// holds the new data file's lock until both names are given), and
// everything is read from them: nothing is ever written into the files
// renamed away. The index is compared on its own too: a base opened
// between a pack's two renames holds the new data file and the old index.
bool SquishBase::reopenIfReplaced() {
  if (!iHaveIds || iReadOnly) return true;
  Env& env = Env::get();
  bool reopened = false;
  // Another pack may give the names away again while we wait for the lock
  // of the new files: they are followed until they stay, for as long as one
  // lock may be waited for in all.
  unsigned slept = 0;
  for (int tries = 0; tries < 10000 && slept <= kSqLockWaitMs; ++tries) {
    FileId d, i;
    bool sqdMoved = env.fileId(iPaths.iSqd, &d) && !(d == iSqdId);
    bool sqiMoved = !sqdMoved && env.fileId(iPaths.iSqi, &i) && !(i == iSqiId);
    if (!sqdMoved && !sqiMoved) {
      if (!reopened) return true;
      std::memset(iHdrRaw, 0, sizeof iHdrRaw);  // read everything again
      return load();
    }
    if (sqdMoved) {
      auto sqd = env.open(iPaths.iSqd, OpenMode::kReadWrite);
      FileId nd;
      if (!sqd || !lockSqd(*sqd, kSqLockWaitMs - std::min(slept, kSqLockWaitMs), nullptr, &slept) ||
          !sqd->fileId(&nd))
        return false;
      iSqd->unlock(0, 1);
      iSqd = std::move(sqd);
      iSqdId = nd;
    }
    auto sqi = env.open(iPaths.iSqi, OpenMode::kReadWrite);
    FileId ni;
    if (!sqi || !sqi->fileId(&ni)) return false;
    iSqi = std::move(sqi);
    iSqiId = ni;
    ++iGeneration;
    reopened = true;
  }
  return false;
}

// An append killed between linking its frame and writing the base header
// leaves the last frame linked to a frame past the end offset, which other
// readers refuse to follow; the file is then longer than the end offset,
// which is when the link is looked at.
void SquishBase::tidyLastLink() {
  iLongerThanEnd = false;
  SqFrameHeader fh;
  if (iReadOnly || iHdr.iLast == 0 || !readFrameHeader(iHdr.iLast, &fh)) return;
  if (fh.iNext != 0 && fh.iNext >= iHdr.iEnd) writeLink(iHdr.iLast, true, 0);
}

bool SquishBase::beginChange() {
  if (iReadOnly || iUnavailable) return false;
  // What was read ahead may be changed now.
  ++iChanges;
  if (!locked()) {
    bool waited = false;
    if (!lockSqd(*iSqd, kSqLockWaitMs, &waited)) {
      // Once a change could not get the lock, the area stays unavailable
      // until it is opened anew, so a busy base costs one wait, not one per
      // message.
      iUnavailable = true;
      return false;
    }
    if (!syncAfterLock(waited)) {
      iSqd->unlock(0, 1);
      return false;
    }
  } else if (iJournalPending && !iJournalDone && !recover()) {
    return false;
  }
  ++iHandleLocks;
  return true;
}

Status SquishBase::whyNoChange() const {
  if (iReadOnly)
    return Status::error(Status::Code::kInvalid, iBase + ": the base is open read-only; it takes no change");
  if (iUnavailable) return Status::error(Status::Code::kBusy, iBase + ": the base is locked by another program");
  return Status::error(Status::Code::kIoError, iBase + ": the base cannot be brought up to date under its lock");
}

bool SquishBase::writeHeader() {
  uint8_t raw[kSqBaseHeaderSize];
  iHdr.encode(raw);
  if (!iSqd->writeAt(0, raw, sizeof raw)) return false;
  std::memcpy(iHdrRaw, raw, sizeof raw);
  std::memcpy(iHdr.iRaw, raw, sizeof raw);
  return true;
}

bool SquishBase::readFrameHeader(uint32_t offset, SqFrameHeader* fh) {
  uint8_t raw[kSqFrameHeaderSize];
  if (offset < kSqBaseHeaderSize || iSqd->readAt(offset, raw, sizeof raw) != long(sizeof raw)) return false;
  fh->decode(raw);
  return fh->damage(offset, iHdr.iEnd).empty();
}

// The message header of a frame that holds a message.
bool SquishBase::readMessageHeader(uint32_t offset, MsgHeader* mh) {
  uint8_t raw[kSqFrameHeaderSize + kMsgHeaderSize];
  if (offset < kSqBaseHeaderSize || iSqd->readAt(offset, raw, sizeof raw) != long(sizeof raw)) return false;
  SqFrameHeader fh;
  fh.decode(raw);
  if (!fh.damage(offset, iHdr.iEnd).empty() || !fh.messageDamage().empty()) return false;
  mh->decode(raw + kSqFrameHeaderSize);
  return true;
}

// A link is rewritten on its own: one write of its four bytes.
bool SquishBase::writeLink(uint32_t frame, bool next, uint32_t value) {
  uint8_t raw[4];
  putLe32(raw, value);
  return iSqd->writeAt(uint64_t(frame) + (next ? SqFrameHeader::kNextAt : SqFrameHeader::kPrevAt), raw, sizeof raw);
}

uint32_t SquishBase::findUid(uint32_t uid) const {
  uint32_t n = count();
  auto end = iIndex.begin() + n;
  auto it = std::lower_bound(iIndex.begin(), end, uid, [](const SqIndexRec& r, uint32_t u) { return r.iUid < u; });
  if (it == end || it->iUid != uid || it->iOffset == 0) return 0;
  return uint32_t(it - iIndex.begin()) + 1;
}

// New messages count after the stored ones: first those held, then those
// still open.
uint32_t SquishBase::pendingNumber(const SquishHandle* h) const {
  for (size_t i = 0; i < iPending.size(); ++i)
    if (iPending[i] == h) return count() + uint32_t(iHeld.size() + i) + 1;
  return 0;
}

const SquishBase::HeldMessage* SquishBase::heldOf(uint32_t uid) const {
  auto it = std::lower_bound(iHeld.begin(), iHeld.end(), uid,
                             [](const HeldMessage& m, uint32_t u) { return m.iUid < u; });
  return it != iHeld.end() && it->iUid == uid ? &*it : nullptr;
}

uint32_t SquishBase::numberOfUid(uint32_t uid) {
  if (uid == 0 || uid == 0xFFFFFFFF) return 0;
  if (const HeldMessage* m = heldOf(uid)) return count() + uint32_t(m - iHeld.data()) + 1;
  for (SquishHandle* h : iPending)
    if (h->iUid == uid) return pendingNumber(h);
  if (!refreshIfUnlocked()) return 0;
  return findUid(uid);
}

void SquishBase::setCurrent(uint32_t n) {
  iCurrent = n;
  if (n >= 1 && n <= count())
    iCurrentUid = iIndex[n - 1].iUid;
  else if (n > count() && n - count() <= iHeld.size())
    iCurrentUid = iHeld[n - count() - 1].iUid;
  else
    iCurrentUid = 0;
}

// Detaches a free frame of at least need bytes from the head or the tail of
// the free chain. The frame is then reached by neither chain until the new
// message is linked; a crash in between only leaves unused space.
bool SquishBase::takeFreeFrame(uint32_t need, uint32_t* frame, uint32_t* frameLength) {
  if (iHdr.iFirstFree == 0 || iHdr.iLastFree == 0) return false;
  for (int end = 0; end < 2; ++end) {
    uint32_t f = end == 0 ? iHdr.iFirstFree : iHdr.iLastFree;
    if (end == 1 && f == iHdr.iFirstFree) break;
    SqFrameHeader fh;
    if (!readFrameHeader(f, &fh) || fh.iType != kSqFrameFree || fh.iFrameLength < need) continue;
    bool only = iHdr.iFirstFree == iHdr.iLastFree;
    uint32_t neighbour = only ? 0 : (end == 0 ? fh.iNext : fh.iPrev);
    if (!only) {
      SqFrameHeader nh;
      if (neighbour == 0 || neighbour == f || !readFrameHeader(neighbour, &nh) || nh.iType != kSqFrameFree) continue;
    }
    SqBaseHeader saved = iHdr;
    if (only) {
      iHdr.iFirstFree = iHdr.iLastFree = 0;
    } else if (end == 0) {
      iHdr.iFirstFree = neighbour;
    } else {
      iHdr.iLastFree = neighbour;
    }
    if (!writeHeader()) {
      iHdr = saved;
      return false;
    }
    // The neighbour's stale link to the taken frame is harmless (writers
    // know the ends of a chain from the base header), but we tidy it.
    if (neighbour != 0) writeLink(neighbour, end == 1, 0);
    *frame = f;
    *frameLength = fh.iFrameLength;
    return true;
  }
  return false;
}

// Another writer reserves its index record and raises the count before it
// writes its frame, and may leave the lock in between. Appending behind
// such a record would put our frame before its one on the message chain, so
// the lock is left to it for up to the lock timeout; after that the record
// counts as left by a killed writer.
bool SquishBase::waitForReserved() {
  unsigned waited = 0, step = 10;
  while (count() > 0 && iIndex[count() - 1].iOffset == 0) {
    if (waited >= kSqLockWaitMs) {
      msgNotice(iBase + ": message " + std::to_string(count()) + " (unique id " +
                std::to_string(iIndex[count() - 1].iUid) +
                ") was never finished by the program that began it; appending after it");
      return true;
    }
    giveUpLock();
    Env::get().sleepMs(step);
    waited += step;
    if (step < 100) step *= 2;
    if (!lockSqd(*iSqd, kSqLockWaitMs)) {
      iUnavailable = true;
      return false;
    }
    if (!syncAfterLock(true)) return false;
  }
  return true;
}

// The maximum and skip count of the base header, as every writer applies
// them before it adds a message: the oldest messages after the first skip
// ones go until there is room for one more.
bool SquishBase::trimToMaximum() {
  while (iHdr.iMaxMsgs != 0 && iHdr.iCount >= iHdr.iMaxMsgs && iHdr.iCount > iHdr.iSkip) {
    if (!killLocked(iHdr.iSkip + 1)) return false;
  }
  return true;
}

// The unique id a new message takes after lastUid, the highest in use:
// its own while that is still above every other and the base's next one;
// else (a message created later in this process was written first) the
// next one free, so that the index stays in unique-id order. 0 when none
// is left.
uint32_t SquishBase::newUid(uint32_t wanted, uint32_t lastUid) const {
  uint32_t uid = wanted;
  if (uid <= lastUid || uid < iHdr.iNextUid) uid = std::max(lastUid + 1, iHdr.iNextUid);
  if (uid == 0) uid = 1;
  return uid == 0xFFFFFFFF ? 0 : uid;
}

// Gives a new message its unique id; its header as it is stored.
MsgHeader SquishBase::assignUid(SquishHandle* h, uint32_t uid) {
  if (iCurrentUid == h->iUid) iCurrentUid = uid;
  h->iUid = uid;
  MsgHeader hdr = h->iHdr;
  hdr.iAttr |= kAttrUidValid;
  hdr.iUmsgId = uid;
  return hdr;
}

bool SquishBase::readyToAppend() {
  settleJournal();
  if (iReadOnly || !waitForReserved() || !trimToMaximum() || iIndex.size() < iHdr.iCount) return false;
  settleJournal();
  uint32_t last = iHdr.iLast;
  if (last != 0 && iCheckedLast != last) {
    SqFrameHeader lh;
    if (!readFrameHeader(last, &lh)) return false;  // never write into a frame we cannot trust
    iCheckedLast = last;
  }
  return true;
}

bool SquishBase::appendFrames(std::string& frames, const HeldMessage* msgs, size_t n, uint32_t at) {
  // Held messages are written without a change of their own: what was read
  // ahead may hold the free frame one of them goes into.
  ++iChanges;
  const uint32_t last = iHdr.iLast;
  if (n == 0 || msgs[0].iUid <= (iIndex.empty() ? 0 : iIndex.back().iUid)) return false;
  const uint64_t end = std::max<uint64_t>(iHdr.iEnd, uint64_t(at) + frames.size());
  if (end > 0xFFFFFFFFull) return false;
  auto frameOf = [&](size_t i) { return at + msgs[i].iAt; };
  std::string idx(n * size_t(kSqIndexRecSize), '\0');
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = reinterpret_cast<uint8_t*>(frames.data()) + msgs[i].iAt;
    SqFrameHeader fh;
    fh.decode(p);
    fh.iNext = i + 1 < n ? frameOf(i + 1) : 0;
    fh.iPrev = i == 0 ? last : frameOf(i - 1);
    fh.encode(p);
    encodeIndexRec({frameOf(i), msgs[i].iUid, msgs[i].iHash},
                   reinterpret_cast<uint8_t*>(idx.data()) + i * kSqIndexRecSize);
  }
  if (!iSqd->writeAt(at, frames.data(), frames.size())) return false;
  if (!iSqi->writeAt(uint64_t(iHdr.iCount) * kSqIndexRecSize, idx.data(), idx.size())) return false;
  if (last != 0 && !writeLink(last, true, frameOf(0))) return false;
  SqBaseHeader saved = iHdr;
  iHdr.iCount += uint32_t(n);
  iHdr.iHighest = iHdr.iCount;
  iHdr.iNextUid = std::max(iHdr.iNextUid, msgs[n - 1].iUid + 1);
  if (iHdr.iFirst == 0) iHdr.iFirst = frameOf(0);
  iHdr.iLast = frameOf(n - 1);
  iHdr.iEnd = uint32_t(end);
  if (!writeHeader()) {
    iHdr = saved;
    if (last != 0) writeLink(last, true, 0);  // as it was; the next writer would mend it too
    return false;
  }
  for (size_t i = 0; i < n; ++i) iIndex.push_back({frameOf(i), msgs[i].iUid, msgs[i].iHash});
  iCheckedLast = frameOf(n - 1);
  return true;
}

// One message written through: appended as the held ones are, in a free
// frame of the base when one is large enough.
bool SquishBase::commitNew(SquishHandle* h) {
  if (!readyToAppend()) return false;
  uint32_t uid = newUid(h->iUid, iIndex.empty() ? 0 : iIndex.back().iUid);
  if (uid == 0) return false;
  MsgHeader hdr = assignUid(h, uid);
  uint64_t need64 = uint64_t(kMsgHeaderSize) + h->iCtrl.size() + h->iText.size();
  if (need64 > 0x7FFFFFFF) return false;
  uint32_t need = uint32_t(need64);
  uint32_t frame = iHdr.iEnd, frameLength = need;
  takeFreeFrame(need, &frame, &frameLength);
  std::string buf;
  buf.reserve(kSqFrameHeaderSize + need);
  appendNewFrame(&buf, frameLength, need, h->iCtrl, h->iText, hdr);
  const HeldMessage m{uid, 0, headerHash(hdr)};
  if (!appendFrames(buf, &m, 1, frame)) return false;
  h->iHdr = hdr;
  return true;
}

bool SquishBase::holds() const {
  return iHolding && iCallerLocks > 0 && !iReadOnly && !iPackPending && iHdr.iMaxMsgs == 0;
}

// The message's frame is made as commitNew makes it, at its place after
// those held before it; the links of the chain are set when they are
// written, from the end offset as it is then.
bool SquishBase::holdNew(SquishHandle* h) {
  settleJournal();
  uint32_t uid = newUid(h->iUid, !iHeld.empty() ? iHeld.back().iUid : iIndex.empty() ? 0 : iIndex.back().iUid);
  if (uid == 0) return false;
  uint64_t need64 = uint64_t(kMsgHeaderSize) + h->iCtrl.size() + h->iText.size();
  // What would not fit behind the others is written the usual way.
  if (need64 > 0x7FFFFFFF ||
      uint64_t(iHdr.iEnd) + iHeldFrames.size() + kSqFrameHeaderSize + need64 > 0xFFFFFFFFull)
    return writeHeld() && commitNew(h);
  uint32_t need = uint32_t(need64);
  MsgHeader hdr = assignUid(h, uid);
  HeldMessage m;
  m.iUid = uid;
  m.iAt = uint32_t(iHeldFrames.size());
  m.iHash = headerHash(hdr);
  appendNewFrame(&iHeldFrames, need, need, h->iCtrl, h->iText, hdr);
  iHeld.push_back(m);
  h->iHdr = hdr;
  if (iHeldFrames.size() >= iHoldLimit) return writeHeld();
  return true;
}

bool SquishBase::writeHeld() {
  if (iHeld.empty()) return true;
  const size_t n = iHeld.size();
  bool ok = readyToAppend() && appendFrames(iHeldFrames, iHeld.data(), n, iHdr.iEnd);
  if (!ok && (iHeldLost.isOk() || iHeldLossTold)) {
    iHeldLost = Status::error(Status::Code::kIoError,
                              iBase + ": cannot write the " + std::to_string(n) + " new messages that waited");
    iHeldLossTold = false;
  }
  dropHeld();
  return ok;
}

void SquishBase::writeHeldOrSay() {
  if (iHeld.empty()) return;
  const size_t n = iHeld.size();
  if (!writeHeld()) msgNotice(iBase + ": " + std::to_string(n) + " new messages could not be written");
}

void SquishBase::dropHeld() {
  iHeld.clear();
  iHeldFrames.clear();
  // The room a large run of messages took is given back.
  if (iHeldFrames.capacity() > iHoldLimit / 4) std::string().swap(iHeldFrames);
}

bool SquishBase::rewriteHeader(uint32_t uid, uint32_t frame, const MsgHeader& in, bool frameSeen) {
  if (!beginChange()) return false;
  if (const HeldMessage* held = heldOf(uid)) {
    // Not written yet: the header changes where it waits.
    MsgHeader hdr = in;
    hdr.iAttr |= kAttrUidValid;
    hdr.iUmsgId = uid;
    hdr.encode(reinterpret_cast<uint8_t*>(iHeldFrames.data()) + held->iAt + kSqFrameHeaderSize);
    iHeld[size_t(held - iHeld.data())].iHash = headerHash(hdr);
    endChange();
    return true;
  }
  writeHeldOrSay();
  settleJournal();
  bool ok = false;
  uint32_t n = findUid(uid);
  SqFrameHeader fh;
  // The handle knows its message by unique id and frame: when another
  // program deleted it, the frame may hold someone else's message by now.
  if (n != 0 && iIndex[n - 1].iOffset == frame &&
      (frameSeen || (readFrameHeader(frame, &fh) && fh.messageDamage().empty()))) {
    MsgHeader hdr = in;
    hdr.iAttr |= kAttrUidValid;
    hdr.iUmsgId = uid;
    uint8_t raw[kMsgHeaderSize];
    hdr.encode(raw);
    SqIndexRec rec = iIndex[n - 1];
    rec.iHash = headerHash(hdr);
    if (rec.iHash == iIndex[n - 1].iHash) {
      // Reply links, the scanned bit: one write, nothing to enter.
      ok = iSqd->writeAt(uint64_t(frame) + kSqFrameHeaderSize, raw, sizeof raw);
    } else {
      // An entry first, so that a writer killed between the header and its
      // hash leaves the hash to be taken again.
      SqJournal j;
      j.iKind = SqJournalKind::kRehash;
      j.iUid = uid;
      j.iFrame = frame;
      j.iPos = n - 1;
      uint8_t ir[kSqIndexRecSize];
      encodeIndexRec(rec, ir);
      if (writeJournal(j) && iSqd->writeAt(uint64_t(frame) + kSqFrameHeaderSize, raw, sizeof raw) &&
          iSqi->writeAt(uint64_t(n - 1) * kSqIndexRecSize, ir, sizeof ir)) {
        iIndex[n - 1] = rec;
        ok = true;
        clearJournal();
      }
    }
  }
  endChange();
  return ok;
}

bool SquishBase::kill(uint32_t n) {
  if (!beginChange()) return false;
  writeHeldOrSay();
  bool ok = killLocked(n);
  endChange();
  return ok;
}

// A deletion in the order that leaves, at every point, a base every program
// reads: the journal entry; the index moving down in one write (until the header is
// written its last record shows twice, which a search by unique id takes in
// its stride); the base header counting without the message, which is what
// readers see; then the chain closing over the frame, the frame going to the
// free chain and the index being cut back, which finishDelete redoes from the
// journal. The entry lets our next writer finish or undo each step; another
// program that writes in between finds links it can follow.
bool SquishBase::killMany(std::vector<uint32_t> numbers, std::vector<uint32_t>* kept) {
  std::sort(numbers.begin(), numbers.end(), std::greater<>());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  bool all = true;
  auto keep = [&](uint32_t n) {
    all = false;
    if (kept) kept->push_back(n);
  };
  if (!beginChange()) {
    for (uint32_t n : numbers) keep(n);
    return false;
  }
  writeHeldOrSay();
  // Each deletion is entered in the journal as on its own; a run killed
  // between them leaves the index longer than the count, which the entry's
  // recovery cuts.
  bool longIndex = false;
  // The records after the message being deleted, encoded once each: filled
  // from the back as the deletions go forward, image holds iIndex[from,
  // count()) from imageAt on.
  std::string image(size_t(count()) * kSqIndexRecSize, '\0');
  size_t imageAt = image.size();
  uint32_t from = count();
  for (uint32_t n : numbers) {
    // Each one a change of its own: what a failed one left is finished from
    // the journal before the next begins, which may read the index again.
    if (iJournalPending && !iJournalDone) {
      imageAt = image.size();
      from = count();
    }
    if (!beginChange()) {
      keep(n);
      continue;
    }
    const bool fits = n >= 1 && n <= from && from <= count() && iIndex.size() >= count();
    if (fits) {
      for (uint32_t i = from; i > n; --i) {
        imageAt -= kSqIndexRecSize;
        encodeIndexRec(iIndex[i - 1], reinterpret_cast<uint8_t*>(image.data()) + imageAt);
      }
      from = n;
    }
    const bool gone = fits ? killLocked(n, false, image.data() + imageAt, image.size() - imageAt)
                           : killLocked(n, false);
    if (gone) {
      longIndex = true;
      from = fits ? n - 1 : count();
    } else {
      keep(n);
    }
    // A deletion that failed may have read the index again.
    if (!gone || !fits) {
      imageAt = image.size();
      from = count();
    }
    endChange();
  }
  // Should the cut fail, the records past the count are read by no one.
  if (longIndex) static_cast<void>(iSqi->truncate(uint64_t(iHdr.iCount) * kSqIndexRecSize));
  endChange();
  if (kept) std::sort(kept->begin(), kept->end());
  return all;
}

bool SquishBase::killLocked(uint32_t n, bool cutIndex, const char* tail, size_t length) {
  if (n == 0 || n > count() || iIndex.size() < iHdr.iCount) return false;
  SqJournal j;
  j.iKind = SqJournalKind::kDelete;
  j.iUid = iIndex[n - 1].iUid;
  j.iFrame = iIndex[n - 1].iOffset;
  j.iPos = n - 1;
  j.iOldCount = iHdr.iCount;
  std::memcpy(j.iHeader, iHdrRaw, kSqBaseHeaderSize);
  uint32_t d = j.iFrame;
  SqFrameHeader dh;
  if (d != 0) {
    if (!readFrameHeader(d, &dh) || (dh.iType != kSqFrameNormal && dh.iType != kSqFrameUpdate)) return false;
    j.iPrev = d == iHdr.iFirst ? 0 : dh.iPrev;
    j.iNext = d == iHdr.iLast ? 0 : dh.iNext;
    SqFrameHeader nb;
    if ((d != iHdr.iFirst && (j.iPrev == 0 || !readFrameHeader(j.iPrev, &nb) || nb.iNext != d)) ||
        (d != iHdr.iLast && (j.iNext == 0 || !readFrameHeader(j.iNext, &nb) || nb.iPrev != d)))
      return false;  // not where the chain says; do not follow damage
  }
  if (!writeJournal(j)) return false;
  const size_t moving = (iHdr.iCount - n) * size_t(kSqIndexRecSize);
  std::string buf;
  if (!tail || length != moving) {
    buf.resize(moving);
    for (size_t i = n; i < iHdr.iCount; ++i)
      encodeIndexRec(iIndex[i], reinterpret_cast<uint8_t*>(buf.data()) + (i - n) * kSqIndexRecSize);
    tail = buf.data();
  }
  bool moved = moving == 0 || iSqi->writeAt(uint64_t(n - 1) * kSqIndexRecSize, tail, moving);
  SqBaseHeader saved = iHdr;
  SqBaseHeader counted = countedHeader(j);
  iHdr.iCount = iHdr.iHighest = counted.iCount;
  iHdr.iFirst = counted.iFirst;
  iHdr.iLast = counted.iLast;
  if (!moved || !writeHeader()) {
    // What was written is finished or undone from the journal, as after a kill.
    iHdr = saved;
    bool done = recover() && findUid(j.iUid) == 0;
    if (done && iCurrent >= n && iCurrent > 0) --iCurrent;
    return done;
  }
  iIndex.erase(iIndex.begin() + (n - 1));
  if (iCurrent >= n && iCurrent > 0) --iCurrent;
  iCurrentUid = iCurrent >= 1 && iCurrent <= count() ? iIndex[iCurrent - 1].iUid : 0;
  // The frame and its neighbours were read just now under this lock.
  finishDelete(j, true, &dh, cutIndex);
  return true;
}

bool SquishBase::setHighWater(uint32_t n) {
  if (!beginChange()) return false;
  writeHeldOrSay();
  settleJournal();
  // Never ahead of the last message: a mark past it would make the next
  // message written look exported already.
  n = std::min(n, count());
  SqBaseHeader saved = iHdr;
  iHdr.iHighWater = n == 0 ? 0 : iIndex[n - 1].iUid;
  bool ok = writeHeader();
  if (!ok) iHdr = saved;
  endChange();
  return ok;
}

uint32_t SquishBase::highWater() {
  if (!refreshIfUnlocked() || iHdr.iHighWater == 0) return 0;
  uint32_t mark = iHdr.iHighWater;
  auto end = iIndex.begin() + count();
  auto it = std::upper_bound(iIndex.begin(), end, mark, [](uint32_t u, const SqIndexRec& r) { return u < r.iUid; });
  return uint32_t(it - iIndex.begin());
}

// --- the handle ---

bool SquishHandle::close() {
  if (!iOpen) return iResult;
  iOpen = false;
  if (iNew) {
    SquishBase& b = *iBase;
    if (iStarted && iResult) iResult = b.holds() ? b.holdNew(this) : b.commitNew(this);
    iCommitted = iStarted && iResult;
    b.iPending.erase(std::remove(b.iPending.begin(), b.iPending.end(), this), b.iPending.end());
    b.endChange();
  }
  return iResult;
}

bool SquishHandle::follow() {
  SquishBase& b = *iBase;
  if (iNew || iGeneration == b.iGeneration) return true;
  uint32_t n = b.findUid(iUid);
  if (n == 0) return false;
  uint32_t frame = b.iIndex[n - 1].iOffset;
  SqFrameHeader fh;
  MsgHeader h;
  if (!b.readFrameHeader(frame, &fh) || !b.readMessageHeader(frame, &h)) return false;
  if ((h.iAttr & kAttrUidValid) && h.iUmsgId != iUid) return false;
  iFrame = frame;
  iFh = fh;
  iGeneration = b.iGeneration;
  iSpan = b.lockSpan();
  return true;
}

Status SquishHandle::loadBody() {
  if (iNew) return Status::ok();
  // What was read ahead stands only while the lock it was read under is
  // held: afterwards another program may have changed the frame.
  if (iBodyLoaded && iAheadSpan != 0 && iAheadSpan != iBase->lockSpan()) iBodyLoaded = false;
  iAheadSpan = 0;
  if (iBodyLoaded) return Status::ok();
  if (!follow()) return refused(Status::Code::kNotFound, "is no longer in the base");
  uint32_t len = iFh.iMsgLength;
  std::string buf(size_t(kSqFrameHeaderSize) + len, '\0');
  errno = 0;
  long got = iBase->iSqd->readAt(iFrame, buf.data(), buf.size());
  if (got < 0) return refused(Status::Code::kIoError, "cannot be read", errno != 0 ? errno : EIO);
  if (got != long(buf.size())) return refused(Status::Code::kCorrupt, "runs past the end of the data file");
  SqFrameHeader now;
  now.decode(reinterpret_cast<const uint8_t*>(buf.data()));
  // The frame changed under us (deleted and reused by another program).
  const uint8_t* hdr = reinterpret_cast<const uint8_t*>(buf.data()) + kSqFrameHeaderSize;
  if (now.iSig != iFh.iSig || now.iType != iFh.iType || now.iMsgLength != iFh.iMsgLength ||
      now.iCtrlLength != iFh.iCtrlLength || now.iFrameLength != iFh.iFrameLength ||
      ((getLe32(hdr) & kAttrUidValid) && getLe32(hdr + 214) != iUid))
    return refused(Status::Code::kNotFound, "was deleted by another program");
  takeBody(buf.data());
  return Status::ok();
}

void SquishHandle::takeBody(const char* frame) {
  const char* c = frame + kSqFrameHeaderSize + kMsgHeaderSize;
  iCtrl.assign(c, strnlen(c, iFh.iCtrlLength));
  // The text runs to the frame's text length.
  const char* t = c + iFh.iCtrlLength;
  iText = storedText(std::string_view(t, iFh.iMsgLength - kMsgHeaderSize - iFh.iCtrlLength));
  iBodyLoaded = true;
}

Status SquishHandle::read(MsgHeader* header, uint32_t offset, uint32_t textLength, char* text,
                          uint32_t controlLength, char* control, uint32_t* textRead) {
  if (textRead) *textRead = 0;
  if (!iOpen) return refused(Status::Code::kInvalid, "is closed");
  if (header) {
    *header = iHdr;
    if (iNew) {
      header->iAttr |= kAttrUidValid;
      header->iUmsgId = iUid;
    }
  }
  if ((text && textLength > 0) || (control && controlLength > 0)) {
    if (Status st = loadBody(); !st) return st;
  }
  if (control && controlLength > 0) {
    size_t have = strnlen(iCtrl.data(), iCtrl.size());
    size_t n = std::min<size_t>(have, controlLength);
    std::memcpy(control, iCtrl.data(), n);
    if (n < controlLength) control[n] = 0;
  }
  if (text && textLength > 0) {
    size_t have = iNew ? strnlen(iText.data(), iText.size()) : iText.size();
    size_t from = std::min<size_t>(offset, have);
    size_t n = std::min<size_t>(have - from, textLength);
    std::memcpy(text, iText.data() + from, n);
    if (n < textLength) text[n] = 0;
    if (textRead) *textRead = uint32_t(n);
  }
  return Status::ok();
}

bool SquishHandle::write(bool append, const MsgHeader* header, const char* text, uint32_t textLength,
                         uint32_t totalTextLength, uint32_t controlLength, const char* control) {
  if (!iOpen || (textLength > 0 && !text)) return false;
  if (!iNew) {
    // Only the header of a stored message is rewritten in place.
    if (append || !header || textLength != 0 || controlLength != 0 || totalTextLength != 0) return false;
    if (!iBase->beginChange()) return false;
    bool ok = follow() && iBase->rewriteHeader(iUid, iFrame, *header, iSpan != 0 && iSpan == iBase->lockSpan());
    iBase->endChange();
    if (!ok) return false;
    iHdr = *header;
    iHdr.iAttr |= kAttrUidValid;
    iHdr.iUmsgId = iUid;
    return true;
  }
  if (!append) {
    if (!header) return false;
    iHdr = *header;
    iCtrl.assign(control ? control : "", control ? strnlen(control, controlLength) : 0);
    iText.assign(text ? text : "", textLength);
    iTotal = std::max(totalTextLength, textLength);
    iStarted = true;
    return true;
  }
  if (!iStarted) return false;
  // Text beyond the declared total would not fit the frame that total
  // stands for.
  if (uint64_t(iText.size()) + textLength > iTotal) return false;
  if (header) iHdr = *header;
  if (controlLength > 0 && control) iCtrl.assign(control, strnlen(control, controlLength));
  iText.append(text ? text : "", textLength);
  return true;
}

uint32_t SquishHandle::number() {
  if (iNew && !iCommitted) return iOpen ? iBase->pendingNumber(this) : 0;
  return iBase->numberOfUid(iUid);
}

// --- the area ---

bool SquishArea::close() {
  SquishBase& b = *iBase;
  if (!b.iOpen) return true;
  b.writeHeldOrSay();
  b.iOpen = false;
  if (b.iCallerLocks > 0) {
    b.iCallerLocks = 0;
    b.releaseIfFree();
  }
  return true;
}

bool SquishArea::lock() {
  SquishBase& b = *iBase;
  if (!b.iOpen || b.iReadOnly || b.iUnavailable) return false;
  if (!b.locked() && !b.takeFileLock()) return false;
  ++b.iCallerLocks;
  return true;
}

void SquishArea::unlock() {
  SquishBase& b = *iBase;
  if (b.iCallerLocks == 0) return;
  --b.iCallerLocks;
  b.releaseIfFree();
}

uint32_t SquishArea::numMessages() {
  SquishBase& b = *iBase;
  if (!b.iOpen) return 0;
  b.refreshIfUnlocked();
  return b.count() + uint32_t(b.iHeld.size() + b.iPending.size());
}

Status SquishArea::setBuffered(bool on, size_t holdLimit) {
  Status st = on ? Status::ok() : flush();
  iBase->iHolding = on;
  iBase->iHoldLimit = holdLimit;
  return st;
}

Status SquishArea::writeHeld() {
  SquishBase& b = *iBase;
  b.writeHeld();
  if (b.iHeldLost.isOk() || b.iHeldLossTold) return Status::ok();
  b.iHeldLossTold = true;
  return b.iHeldLost;
}

void SquishArea::markWritten() {
  iBase->iHeldLost = Status::ok();
  iBase->iHeldLossTold = false;
}

uint32_t SquishArea::msgnToUid(uint32_t n) {
  SquishBase& b = *iBase;
  if (!b.iOpen || n == 0 || !b.refreshIfUnlocked()) return 0;
  if (n > b.count()) {
    size_t i = n - b.count() - 1;
    if (i < b.iHeld.size()) return b.iHeld[i].iUid;
    i -= b.iHeld.size();
    return i < b.iPending.size() ? b.iPending[i]->iUid : 0;
  }
  if (n > b.count() || b.iIndex[n - 1].iOffset == 0) return 0;
  return b.iIndex[n - 1].iUid;
}

Status SquishArea::openMessage(MsgOpenMode mode, long number, std::unique_ptr<MsgHandle>* out) {
  out->reset();
  SquishBase& b = *iBase;
  auto refuse = [&](Status::Code code, const std::string& why, int sysError = 0) {
    return Status::error(code, b.iBase + ": " + why, sysError);
  };
  if (!b.iOpen) return refuse(Status::Code::kInvalid, "the area is closed");
  if (mode == MsgOpenMode::kCreate) {
    if (number != 0)
      return refuse(Status::Code::kInvalid, "a new message takes number 0, not " + std::to_string(number));
    if (!b.beginChange()) return b.whyNoChange();
    // The lock stays with the new message until it is closed, so that its
    // number and unique id stay its own.
    uint32_t uid = std::max<uint32_t>(b.iHdr.iNextUid, 1);
    if (!b.iIndex.empty()) uid = std::max(uid, b.iIndex.back().iUid + 1);
    if (!b.iHeld.empty()) uid = std::max(uid, b.iHeld.back().iUid + 1);
    if (!b.iPending.empty()) uid = std::max(uid, b.iPending.back()->iUid + 1);
    if (uid == 0 || uid == 0xFFFFFFFF) {
      b.endChange();
      return refuse(Status::Code::kInvalid, "the base takes no new message: no unique id is left");
    }
    auto h = std::make_unique<SquishHandle>(iBase, true, uid);
    b.iPending.push_back(h.get());
    b.iCurrent = b.pendingNumber(h.get());
    b.iCurrentUid = uid;
    *out = std::move(h);
    return Status::ok();
  }
  errno = 0;
  if (!b.refreshIfUnlocked()) {
    if (errno != 0) return refuse(Status::Code::kIoError, "cannot read the base header and index", errno);
    return refuse(Status::Code::kCorrupt, "damaged base header, or the index cannot be read");
  }
  long n = number;
  if (number == kMsgNext) n = long(b.iCurrent) + 1;
  else if (number == -1) n = b.iCurrent;
  else if (number == -2) n = long(b.iCurrent) - 1;
  if (n == 0 && number == 0) b.setCurrent(0);
  if (n > 0 && uint64_t(n) > b.count() && uint64_t(n) - b.count() <= b.iHeld.size()) {
    // Held: read where it waits.
    const SquishBase::HeldMessage& m = b.iHeld[size_t(n) - b.count() - 1];
    const char* p = b.iHeldFrames.data() + m.iAt;
    auto h = std::make_unique<SquishHandle>(iBase, false, m.iUid);
    h->iFrame = b.heldFrame(m);
    h->iFh.decode(reinterpret_cast<const uint8_t*>(p));
    h->iHdr.decode(reinterpret_cast<const uint8_t*>(p) + kSqFrameHeaderSize);
    const char* c = p + kSqFrameHeaderSize + kMsgHeaderSize;
    h->iCtrl.assign(c, strnlen(c, h->iFh.iCtrlLength));
    h->iText = storedText(std::string_view(c + h->iFh.iCtrlLength, h->iFh.iMsgLength - kMsgHeaderSize - h->iFh.iCtrlLength));
    h->iBodyLoaded = true;
    h->iGeneration = b.iGeneration;
    b.setCurrent(uint32_t(n));
    *out = std::move(h);
    return Status::ok();
  }
  if (n <= 0 || uint64_t(n) > b.count()) return refuse(Status::Code::kNotFound, "no message " + std::to_string(n));
  // Named only when refused: a read of headers opens every message.
  auto which = [n] { return "message " + std::to_string(n); };
  const SqIndexRec& rec = b.iIndex[size_t(n - 1)];
  if (rec.iOffset == 0) return refuse(Status::Code::kNotFound, which() + " is not written yet");
  // Under the lock, one read for the headers and, when it is short, the
  // whole message: a walk that reads the text then needs no second one.
  // The next frame, when it follows closely, bounds what this one can hold.
  // Two messages opened one after the other with no change in between
  // point to a walk: then one read takes the frames that follow as well,
  // kept until the next change or the end of this stretch of the lock.
  constexpr size_t kHeads = kSqFrameHeaderSize + kMsgHeaderSize;
  std::string& buf = b.iReadAhead;
  const uint64_t span = b.lockSpan();
  const bool kept = span != 0 && b.iAheadKey == SquishBase::AheadKey{span, b.iChanges, b.iGeneration};
  long got = 0;
  const uint8_t* raw = nullptr;
  if (kept && rec.iOffset >= b.iAheadAt && uint64_t(rec.iOffset) + kHeads <= b.iAheadAt + b.iAheadLength) {
    raw = reinterpret_cast<const uint8_t*>(buf.data()) + (rec.iOffset - b.iAheadAt);
    got = long(b.iAheadAt + b.iAheadLength - rec.iOffset);
  } else {
    size_t want = span != 0 ? (kept ? kSqWalkAhead : kSqReadAhead) : kHeads;
    if (want == kSqReadAhead && uint64_t(n) < b.count()) {
      const uint64_t next = b.iIndex[size_t(n)].iOffset;
      if (next > rec.iOffset) want = size_t(std::clamp<uint64_t>(next - rec.iOffset, kHeads, want));
    }
    buf.resize(want);
    errno = 0;
    got = b.iSqd->readAt(rec.iOffset, buf.data(), buf.size());
    if (got < 0) return refuse(Status::Code::kIoError, which() + " cannot be read", errno != 0 ? errno : EIO);
    if (got < long(kHeads)) return refuse(Status::Code::kCorrupt, which() + " runs past the end of the data file");
    raw = reinterpret_cast<const uint8_t*>(buf.data());
    b.iAheadAt = rec.iOffset;
    b.iAheadLength = size_t(got);
  }
  // What this open read stands for the next one while nothing changes.
  b.iAheadKey = {span, b.iChanges, b.iGeneration};
  SqFrameHeader fh;
  fh.decode(raw);
  std::string damage = fh.damage(rec.iOffset, b.iHdr.iEnd);
  if (damage.empty()) damage = fh.messageDamage();
  if (!damage.empty()) {
    // A frame another program is replacing right now is not damage.
    Status::Code code = fh.iType == kSqFrameUpdate ? Status::Code::kBusy : Status::Code::kCorrupt;
    return refuse(code, which() + ": " + damage);
  }
  auto h = std::make_unique<SquishHandle>(iBase, false, rec.iUid);
  h->iFrame = rec.iOffset;
  h->iFh = fh;
  h->iHdr.decode(raw + kSqFrameHeaderSize);
  h->iGeneration = b.iGeneration;
  h->iSpan = b.lockSpan();
  // A frame that holds another message now is left for loadBody to refuse.
  if (h->iSpan != 0 && uint64_t(kSqFrameHeaderSize) + fh.iMsgLength <= uint64_t(got) &&
      (!(h->iHdr.iAttr & kAttrUidValid) || h->iHdr.iUmsgId == rec.iUid)) {
    h->takeBody(reinterpret_cast<const char*>(raw));
    h->iAheadSpan = h->iSpan;
  }
  b.setCurrent(uint32_t(n));
  *out = std::move(h);
  return Status::ok();
}

namespace {

// The index first (an empty one holds nothing, so a lone empty index left
// by a killed creator is simply used), then the data file complete under a
// temporary name, renamed into place only if no other program made one.
// Not ok with the host's reason when a step fails.
Status createBase(const BasePlace& place, SqPaths* paths) {
  Env& env = Env::get();
  const std::string& base = place.iPath;
  const std::string& dir = place.iDir;
  // The host's error of the call that failed (EIO when it gave none).
  auto failed = [&](int err) { return hostFailure(base + ": cannot create the base", err != 0 ? err : EIO); };
  errno = 0;
  if (!dir.empty() && !env.isDirectory(dir) && !env.makeDirs(dir)) return failed(errno);
  int err = 0;
  if (paths->iSqi.empty()) {
    paths->iSqi = sqiPathOf(base);
    auto sqi = env.open(paths->iSqi, OpenMode::kExclusive, &err);
    if (!sqi) return failed(err);
    errno = 0;
    if (!sqi->close()) return failed(errno);
  }
  paths->iSqd = sqdPathOf(base);
  std::string tmp = newPathFor(paths->iSqd);
  SqBaseHeader hdr;
  uint8_t raw[kSqBaseHeaderSize];
  hdr.encode(raw);
  auto sqd = env.open(tmp, OpenMode::kTruncate, &err);
  if (!sqd) return failed(err);
  errno = 0;
  bool ok = sqd->writeAt(0, raw, sizeof raw) && sqd->close();
  sqd.reset();
  ok = ok && env.renameNoReplace(tmp, paths->iSqd);
  if (ok) return Status::ok();
  err = errno;
  env.remove(tmp);
  return failed(err);
}

}  // namespace

Status openSquishBase(const BasePlace& place, BaseOpenMode mode, std::unique_ptr<MsgArea>* area) {
  const std::string& path = place.iPath;
  auto fail = [&](Status::Code code, const std::string& why, int sysError = 0) {
    return Status::error(code, path + ": " + why, sysError);
  };
  Env& env = Env::get();
  SqPaths paths;
  bool found = findSquishFiles(path, &paths);
  if (!found) {
    if (mode == BaseOpenMode::kExisting)
      return fail(Status::Code::kNotFound, "no Squish base (both .sqd and .sqi are needed)");
    // Half a base is not ours to complete, unless the half is an empty
    // index: the missing file may be the one that held the messages.
    if (env.exists(sqdPathOf(path)) || env.exists(sqdPathOf(path, true)))
      return fail(Status::Code::kCorrupt, "the data file has no index beside it; not completed");
    if (!paths.iSqi.empty() && env.fileSize(paths.iSqi) != 0)
      return fail(Status::Code::kCorrupt, "the index has no data file beside it; not completed");
    Status made = createBase(place, &paths);
    // Another program may have made it meanwhile.
    if (!made && (mode == BaseOpenMode::kCreate || !findSquishFiles(path, &paths))) return made;
  }
  auto base = std::make_shared<SquishBase>();
  Status opened = base->open(path, paths);
  if (!opened) return opened;
  // A new base never replaces one that holds messages.
  if (found && mode == BaseOpenMode::kCreate && base->iHdr.iCount != 0)
    return fail(Status::Code::kExists, "the base already holds messages; not created anew");
  *area = std::make_unique<SquishArea>(std::move(base));
  return Status::ok();
}

}  // namespace qv
