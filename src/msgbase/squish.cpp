// Squish areas and messages.
//
// Every change runs under the byte-0 lock of the .sqd and ends with one
// write of the base header, which is what makes it visible: everything
// written before it (a new frame past the end offset, an index record past
// the count, the link of the old last frame) is ignored by every reader
// until then, so a writer killed at any point leaves a base that opens
// cleanly. A new message is held in its handle until close and then written
// in four calls: the whole frame, its index record, the old last frame's
// link, the base header.
#include "msgbase/squish.h"

#include <algorithm>
#include <cstring>

#include "msgbase/squishfmt.h"
#include "support/byteorder.h"

namespace qv {

namespace {

class SquishHandle;

// The state of one open base, shared by the area and its handles so that a
// handle outliving its area stays safe.
class SquishBase {
 public:
  std::string iBase;
  SqPaths iPaths;
  std::unique_ptr<File> iSqd, iSqi;
  bool iReadOnly = false;
  bool iOpen = true;
  SqBaseHeader iHdr;
  uint8_t iHdrRaw[kSqBaseHeaderSize] = {};
  std::vector<SqIndexRec> iIndex;
  int iCallerLocks = 0, iHandleLocks = 0;
  bool iUnavailable = false;
  uint32_t iCurrent = 0;
  // The last frame as we know it to be valid (0 when not checked since the
  // header last changed under us).
  uint32_t iCheckedLast = 0;
  std::vector<SquishHandle*> iPending;  // new messages not yet written, oldest first

  bool locked() const { return iCallerLocks + iHandleLocks > 0; }
  bool load();
  bool refresh();
  bool refreshIfUnlocked() { return locked() ? true : refresh(); }
  bool takeFileLock();
  void releaseIfFree() {
    if (!locked()) iSqd->unlock(0, 1);
  }
  // A change: holds the lock for its own duration.
  bool beginChange();
  void endChange() {
    --iHandleLocks;
    releaseIfFree();
  }
  bool writeHeader();
  bool readFrameHeader(uint32_t offset, SqFrameHeader* fh);
  bool writeLink(uint32_t frame, bool next, uint32_t value);
  uint32_t count() const { return uint32_t(std::min<size_t>(iHdr.iCount, iIndex.size())); }
  uint32_t findUid(uint32_t uid) const;
  uint32_t pendingNumber(const SquishHandle* h) const;
  uint32_t numberOfUid(uint32_t uid);
  bool commitNew(SquishHandle* h);
  bool takeFreeFrame(uint32_t need, uint32_t* frame, uint32_t* frameLength);
  bool rewriteHeader(uint32_t uid, uint32_t frame, const MsgHeader& hdr);
  bool kill(uint32_t n);
  void finishDelete(const SqJournal& j);
  bool recover();
  // Takes the file lock, sees what others changed and finishes what a
  // killed writer left.
  bool lockAndSync();
  bool setHighWater(uint32_t n);
  uint32_t highWater();
};

class SquishHandle : public MsgHandle {
 public:
  SquishHandle(std::shared_ptr<SquishBase> base, bool isNew, uint32_t uid)
      : iBase(std::move(base)), iNew(isNew), iUid(uid) {}
  ~SquishHandle() override { close(); }

  bool close() override;
  long read(MsgHeader* header, uint32_t offset, uint32_t textLength, char* text, uint32_t controlLength,
            char* control) override;
  bool write(bool append, const MsgHeader* header, const char* text, uint32_t textLength, uint32_t totalTextLength,
             uint32_t controlLength, const char* control) override;
  uint32_t textLength() override { return loadBody() ? uint32_t(strnlen(iText.data(), iText.size())) : 0; }
  uint32_t controlLength() override { return loadBody() ? uint32_t(strnlen(iCtrl.data(), iCtrl.size())) : 0; }
  uint32_t number() override;
  uint32_t uid() override { return iUid; }

  bool loadBody();

  std::shared_ptr<SquishBase> iBase;
  bool iNew;
  uint32_t iUid;
  bool iOpen = true;
  bool iResult = true;
  MsgHeader iHdr;
  // An existing message: its frame as seen when it was opened.
  uint32_t iFrame = 0;
  SqFrameHeader iFh;
  bool iBodyLoaded = false;
  std::string iCtrl, iText;
  // A new message: what has been written so far.
  bool iStarted = false;
  uint32_t iTotal = 0;
  bool iCommitted = false;
};

class SquishArea : public MsgArea {
 public:
  explicit SquishArea(std::shared_ptr<SquishBase> base) : iBase(std::move(base)) {}
  ~SquishArea() override { close(); }

  bool close() override;
  std::unique_ptr<MsgHandle> openMessage(MsgOpenMode mode, long number) override;
  bool killMessage(uint32_t number) override { return iBase->iOpen && iBase->kill(number); }
  bool lock() override;
  void unlock() override;
  uint32_t msgnToUid(uint32_t number) override;
  uint32_t uidToMsgn(uint32_t uid) override { return iBase->iOpen ? iBase->numberOfUid(uid) : 0; }
  uint32_t highWater() override { return iBase->iOpen ? iBase->highWater() : 0; }
  bool setHighWater(uint32_t number) override { return iBase->iOpen && iBase->setHighWater(number); }
  uint32_t numMessages() override;
  uint32_t currentMessage() override { return iBase->iCurrent; }

 private:
  std::shared_ptr<SquishBase> iBase;
};

// --- the base ---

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
  // A deletion a killed writer left before its base header was written is
  // read as finished (the next writer finishes it on disk), so that the
  // numbers do not move twice.
  SqJournal j;
  std::vector<SqIndexRec> tail;
  if (readJournal(*iSqi, iHdr.iCount, &j) && !j.iRehash && !j.iCommitted && iIndex.size() == iHdr.iCount &&
      recoverTail(*iSqi, *iSqd, iHdr.iEnd, j.iPos ? iIndex[j.iPos - 1].iUid : 0, j, &tail)) {
    iIndex.resize(j.iPos);
    iIndex.insert(iIndex.end(), tail.begin(), tail.end());
  }
  return true;
}

// Another program's change shows in the base header; only then is the index
// read again.
bool SquishBase::refresh() {
  uint8_t raw[kSqBaseHeaderSize];
  if (iSqd->readAt(0, raw, sizeof raw) != long(sizeof raw)) return false;
  if (std::memcmp(raw, iHdrRaw, sizeof raw) == 0) return true;
  return load();
}

bool SquishBase::takeFileLock() { return lockSqd(*iSqd, kSqLockWaitMs) && lockAndSync(); }

bool SquishBase::lockAndSync() {
  if (refresh() && recover()) return true;
  iSqd->unlock(0, 1);
  return false;
}

bool SquishBase::beginChange() {
  if (iReadOnly || iUnavailable) return false;
  if (!locked()) {
    if (!lockSqd(*iSqd, kSqLockWaitMs)) {
      // Once a change could not get the lock, the area stays unavailable
      // until it is opened anew, so a busy base costs one wait, not one per
      // message.
      iUnavailable = true;
      return false;
    }
    if (!lockAndSync()) return false;
  }
  ++iHandleLocks;
  return true;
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

bool SquishBase::writeLink(uint32_t frame, bool next, uint32_t value) {
  uint8_t raw[4];
  putLe32(raw, value);
  return iSqd->writeAt(uint64_t(frame) + (next ? 4 : 8), raw, 4);
}

uint32_t SquishBase::findUid(uint32_t uid) const {
  uint32_t n = count();
  auto end = iIndex.begin() + n;
  auto it = std::lower_bound(iIndex.begin(), end, uid, [](const SqIndexRec& r, uint32_t u) { return r.iUid < u; });
  if (it == end || it->iUid != uid || it->iOffset == 0) return 0;
  return uint32_t(it - iIndex.begin()) + 1;
}

uint32_t SquishBase::pendingNumber(const SquishHandle* h) const {
  for (size_t i = 0; i < iPending.size(); ++i)
    if (iPending[i] == h) return count() + uint32_t(i) + 1;
  return 0;
}

uint32_t SquishBase::numberOfUid(uint32_t uid) {
  if (uid == 0 || uid == 0xFFFFFFFF) return 0;
  for (SquishHandle* h : iPending)
    if (h->iUid == uid) return pendingNumber(h);
  if (!refreshIfUnlocked()) return 0;
  return findUid(uid);
}

// Detaches a free frame of at least need bytes from the head or the tail of
// the free chain. The frame is then reached by neither chain until the new
// message is linked; a crash in between only leaves unused space.
bool SquishBase::takeFreeFrame(uint32_t need, uint32_t* frame, uint32_t* frameLength) {
  if (iHdr.iFirstFree == 0) return false;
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
    // The neighbour's stale link to the taken frame is harmless (the ends
    // of a chain are known from the base header), but we tidy it.
    if (neighbour != 0) writeLink(neighbour, end == 1, 0);
    *frame = f;
    *frameLength = fh.iFrameLength;
    return true;
  }
  return false;
}

bool SquishBase::commitNew(SquishHandle* h) {
  if (iReadOnly || iIndex.size() < iHdr.iCount) return false;
  uint32_t lastUid = iIndex.empty() ? 0 : iIndex.back().iUid;
  uint32_t uid = h->iUid;
  // A message created later in this process was written first: this one
  // moves behind it so that the index stays in unique-id order.
  if (uid <= lastUid || uid < iHdr.iNextUid) uid = std::max(lastUid + 1, iHdr.iNextUid);
  if (uid == 0) uid = 1;
  if (uid == 0xFFFFFFFF) return false;
  h->iUid = uid;
  MsgHeader hdr = h->iHdr;
  hdr.iAttr |= kAttrUidValid;
  hdr.iUmsgId = uid;
  uint64_t need64 = uint64_t(kMsgHeaderSize) + h->iCtrl.size() + h->iText.size();
  if (need64 > 0x7FFFFFFF) return false;
  uint32_t need = uint32_t(need64);

  uint32_t last = iHdr.iLast;
  if (last != 0 && iCheckedLast != last) {
    SqFrameHeader lh;
    if (!readFrameHeader(last, &lh)) return false;  // never write into a frame we cannot trust
    iCheckedLast = last;
  }
  uint32_t frame = 0, frameLength = 0;
  bool reused = takeFreeFrame(need, &frame, &frameLength);
  uint32_t newEnd = iHdr.iEnd;
  if (!reused) {
    frame = iHdr.iEnd;
    frameLength = need;
    uint64_t end = uint64_t(frame) + kSqFrameHeaderSize + need;
    if (end > 0xFFFFFFFFull) return false;
    newEnd = uint32_t(end);
  }

  std::string buf(kSqFrameHeaderSize + need, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(buf.data());
  SqFrameHeader fh;
  fh.iPrev = last;
  fh.iFrameLength = frameLength;
  fh.iMsgLength = need;
  fh.iCtrlLength = uint32_t(h->iCtrl.size());
  fh.iType = kSqFrameNormal;
  fh.encode(p);
  hdr.encode(p + kSqFrameHeaderSize);
  std::memcpy(p + kSqFrameHeaderSize + kMsgHeaderSize, h->iCtrl.data(), h->iCtrl.size());
  std::memcpy(p + kSqFrameHeaderSize + kMsgHeaderSize + h->iCtrl.size(), h->iText.data(), h->iText.size());
  if (!iSqd->writeAt(frame, buf.data(), buf.size())) return false;

  SqIndexRec rec{frame, uid, squishHash(hdr.iTo, kToSize, (hdr.iAttr & kAttrReceived) != 0)};
  uint8_t ir[kSqIndexRecSize];
  encodeIndexRec(rec, ir);
  if (!iSqi->writeAt(uint64_t(iHdr.iCount) * kSqIndexRecSize, ir, sizeof ir)) return false;
  if (last != 0 && !writeLink(last, true, frame)) return false;

  SqBaseHeader saved = iHdr;
  ++iHdr.iCount;
  iHdr.iHighest = iHdr.iCount;
  iHdr.iNextUid = std::max(iHdr.iNextUid, uid + 1);
  if (iHdr.iFirst == 0) iHdr.iFirst = frame;
  iHdr.iLast = frame;
  iHdr.iEnd = newEnd;
  if (!writeHeader()) {
    iHdr = saved;
    return false;
  }
  iIndex.push_back(rec);
  iCheckedLast = frame;
  h->iHdr = hdr;
  return true;
}

bool SquishBase::rewriteHeader(uint32_t uid, uint32_t frame, const MsgHeader& in) {
  if (!beginChange()) return false;
  bool ok = false;
  uint32_t n = findUid(uid);
  SqFrameHeader fh;
  // The handle knows its message by unique id and frame: when another
  // program deleted it, the frame may hold someone else's message by now.
  if (n != 0 && iIndex[n - 1].iOffset == frame && readFrameHeader(frame, &fh) && fh.messageDamage().empty()) {
    MsgHeader hdr = in;
    hdr.iAttr |= kAttrUidValid;
    hdr.iUmsgId = uid;
    uint8_t raw[kMsgHeaderSize];
    hdr.encode(raw);
    // A note behind the index first, so that a writer killed between the
    // header and its hash leaves the hash to be taken again.
    uint8_t note[kSqIndexRecSize];
    encodeIndexRec({frame, kSqRehashMark, n - 1}, note);
    if (iSqi->writeAt(uint64_t(iHdr.iCount) * kSqIndexRecSize, note, sizeof note) &&
        iSqd->writeAt(uint64_t(frame) + kSqFrameHeaderSize, raw, sizeof raw)) {
      SqIndexRec rec = iIndex[n - 1];
      rec.iHash = squishHash(hdr.iTo, kToSize, (hdr.iAttr & kAttrReceived) != 0);
      uint8_t ir[kSqIndexRecSize];
      encodeIndexRec(rec, ir);
      if (iSqi->writeAt(uint64_t(n - 1) * kSqIndexRecSize, ir, sizeof ir)) {
        iIndex[n - 1] = rec;
        ok = true;
      }
      iSqi->truncate(uint64_t(iHdr.iCount) * kSqIndexRecSize);
    }
  }
  endChange();
  return ok;
}

// The rest of a deletion once the index has moved down: the chain closes
// over the frame, the frame goes to the tail of the free chain, the notes
// behind the index go. Every step may be done twice.
void SquishBase::finishDelete(const SqJournal& j) {
  uint32_t d = j.iFrame;
  if (d != 0) {
    if (j.iPrev != 0) writeLink(j.iPrev, true, j.iNext);
    if (j.iNext != 0) writeLink(j.iNext, false, j.iPrev);
    SqFrameHeader dh, lf;
    uint32_t lastFree = iHdr.iLastFree;
    // A failure here only leaves space that no chain reaches.
    if (lastFree != d && readFrameHeader(d, &dh) &&
        (lastFree == 0 || (readFrameHeader(lastFree, &lf) && lf.iType == kSqFrameFree))) {
      SqFrameHeader ff;
      ff.iPrev = lastFree;
      ff.iFrameLength = dh.iFrameLength;
      ff.iType = kSqFrameFree;
      uint8_t raw[kSqFrameHeaderSize];
      ff.encode(raw);
      if (iSqd->writeAt(d, raw, sizeof raw) && (lastFree == 0 || writeLink(lastFree, true, d))) {
        SqBaseHeader saved = iHdr;
        if (iHdr.iFirstFree == 0) iHdr.iFirstFree = d;
        iHdr.iLastFree = d;
        if (!writeHeader()) iHdr = saved;
      }
    }
  }
  iSqi->truncate(uint64_t(iHdr.iCount) * kSqIndexRecSize);
  iCheckedLast = 0;
}

// A deletion that a killed writer left half done is finished by whoever
// takes the lock next.
bool SquishBase::recover() {
  SqJournal j;
  if (!readJournal(*iSqi, iHdr.iCount, &j)) return true;
  if (j.iRehash) {
    uint8_t buf[kSqFrameHeaderSize + kMsgHeaderSize];
    SqFrameHeader fh;
    if (j.iPos < count() && iIndex[j.iPos].iOffset == j.iFrame && readFrameHeader(j.iFrame, &fh) &&
        fh.messageDamage().empty() && iSqd->readAt(j.iFrame, buf, sizeof buf) == long(sizeof buf)) {
      MsgHeader h;
      h.decode(buf + kSqFrameHeaderSize);
      SqIndexRec rec = iIndex[j.iPos];
      rec.iHash = squishHash(h.iTo, kToSize, (h.iAttr & kAttrReceived) != 0);
      uint8_t ir[kSqIndexRecSize];
      encodeIndexRec(rec, ir);
      if (!iSqi->writeAt(uint64_t(j.iPos) * kSqIndexRecSize, ir, sizeof ir)) return false;
      iIndex[j.iPos] = rec;
    }
    iSqi->truncate(uint64_t(iHdr.iCount) * kSqIndexRecSize);
    return true;
  }
  if (!j.iCommitted) {
    std::vector<SqIndexRec> tail;
    uint32_t prevUid = 0;
    if (j.iPos > 0) {
      if (iIndex.size() < j.iPos) return true;
      prevUid = iIndex[j.iPos - 1].iUid;
    }
    if (!recoverTail(*iSqi, *iSqd, iHdr.iEnd, prevUid, j, &tail)) return true;  // not ours to guess at
    std::string buf(tail.size() * kSqIndexRecSize, '\0');
    for (size_t i = 0; i < tail.size(); ++i)
      encodeIndexRec(tail[i], reinterpret_cast<uint8_t*>(buf.data()) + i * kSqIndexRecSize);
    if (!buf.empty() && !iSqi->writeAt(uint64_t(j.iPos) * kSqIndexRecSize, buf.data(), buf.size())) return false;
    iHdr.iCount = iHdr.iHighest = j.iOldCount - 1;
    if (j.iFrame != 0 && j.iFrame == iHdr.iFirst) iHdr.iFirst = j.iNext;
    if (j.iFrame != 0 && j.iFrame == iHdr.iLast) iHdr.iLast = j.iPrev;
    if (!writeHeader()) return false;
  }
  finishDelete(j);
  return load();
}

bool SquishBase::kill(uint32_t n) {
  if (!beginChange()) return false;
  bool ok = false;
  do {
    if (n == 0 || n > count() || iIndex.size() < iHdr.iCount) break;
    SqJournal j;
    j.iFrame = iIndex[n - 1].iOffset;
    j.iPos = n - 1;
    j.iOldCount = iHdr.iCount;
    uint32_t d = j.iFrame;
    if (d != 0) {
      SqFrameHeader dh;
      if (!readFrameHeader(d, &dh) || (dh.iType != kSqFrameNormal && dh.iType != kSqFrameUpdate)) break;
      j.iPrev = d == iHdr.iFirst ? 0 : dh.iPrev;
      j.iNext = d == iHdr.iLast ? 0 : dh.iNext;
      SqFrameHeader nb;
      if ((d != iHdr.iFirst && (j.iPrev == 0 || !readFrameHeader(j.iPrev, &nb) || nb.iNext != d)) ||
          (d != iHdr.iLast && (j.iNext == 0 || !readFrameHeader(j.iNext, &nb) || nb.iPrev != d)))
        break;  // not where the chain says; do not follow damage
    }
    // The notes first, then the index moves down in one write, then the
    // base header counts without the message; the rest can be redone.
    uint8_t notes[2 * kSqIndexRecSize];
    encodeJournal(j, notes);
    if (!iSqi->writeAt(uint64_t(iHdr.iCount) * kSqIndexRecSize, notes, sizeof notes)) break;
    std::string buf((iHdr.iCount - n) * size_t(kSqIndexRecSize), '\0');
    for (size_t i = n; i < iHdr.iCount; ++i)
      encodeIndexRec(iIndex[i], reinterpret_cast<uint8_t*>(buf.data()) + (i - n) * kSqIndexRecSize);
    if (!buf.empty() && !iSqi->writeAt(uint64_t(n - 1) * kSqIndexRecSize, buf.data(), buf.size())) break;
    SqBaseHeader saved = iHdr;
    --iHdr.iCount;
    iHdr.iHighest = iHdr.iCount;
    if (d != 0 && d == iHdr.iFirst) iHdr.iFirst = j.iNext;
    if (d != 0 && d == iHdr.iLast) iHdr.iLast = j.iPrev;
    if (!writeHeader()) {
      iHdr = saved;
      load();
      break;
    }
    iIndex.erase(iIndex.begin() + (n - 1));
    if (iCurrent >= n && iCurrent > 0) --iCurrent;
    ok = true;
    finishDelete(j);
  } while (false);
  endChange();
  return ok;
}

bool SquishBase::setHighWater(uint32_t n) {
  if (!beginChange()) return false;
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
    if (iStarted && iResult) iResult = b.commitNew(this);
    iCommitted = iStarted && iResult;
    b.iPending.erase(std::remove(b.iPending.begin(), b.iPending.end(), this), b.iPending.end());
    b.endChange();
  }
  return iResult;
}

bool SquishHandle::loadBody() {
  if (iNew || iBodyLoaded) return true;
  uint32_t len = iFh.iMsgLength;
  std::string buf(size_t(kSqFrameHeaderSize) + len, '\0');
  if (iBase->iSqd->readAt(iFrame, buf.data(), buf.size()) != long(buf.size())) return false;
  SqFrameHeader now;
  now.decode(reinterpret_cast<const uint8_t*>(buf.data()));
  // The frame changed under us (deleted and reused by another program).
  if (now.iSig != iFh.iSig || now.iType != iFh.iType || now.iMsgLength != iFh.iMsgLength ||
      now.iCtrlLength != iFh.iCtrlLength || now.iFrameLength != iFh.iFrameLength)
    return false;
  const uint8_t* hdr = reinterpret_cast<const uint8_t*>(buf.data()) + kSqFrameHeaderSize;
  if ((getLe32(hdr) & kAttrUidValid) && getLe32(hdr + 214) != iUid) return false;
  const char* c = buf.data() + kSqFrameHeaderSize + kMsgHeaderSize;
  iCtrl.assign(c, strnlen(c, iFh.iCtrlLength));
  const char* t = c + iFh.iCtrlLength;
  iText.assign(t, strnlen(t, len - kMsgHeaderSize - iFh.iCtrlLength));
  iBodyLoaded = true;
  return true;
}

long SquishHandle::read(MsgHeader* header, uint32_t offset, uint32_t textLength, char* text, uint32_t controlLength,
                        char* control) {
  if (!iOpen) return -1;
  if (header) {
    *header = iHdr;
    if (iNew) {
      header->iAttr |= kAttrUidValid;
      header->iUmsgId = iUid;
    }
  }
  if ((text && textLength > 0) || (control && controlLength > 0)) {
    if (!loadBody()) return -1;
  }
  long got = 0;
  if (control && controlLength > 0) {
    size_t have = strnlen(iCtrl.data(), iCtrl.size());
    size_t n = std::min<size_t>(have, controlLength);
    std::memcpy(control, iCtrl.data(), n);
    if (n < controlLength) control[n] = 0;
  }
  if (text && textLength > 0) {
    size_t have = strnlen(iText.data(), iText.size());
    size_t from = std::min<size_t>(offset, have);
    size_t n = std::min<size_t>(have - from, textLength);
    std::memcpy(text, iText.data() + from, n);
    if (n < textLength) text[n] = 0;
    got = long(n);
  }
  return got;
}

bool SquishHandle::write(bool append, const MsgHeader* header, const char* text, uint32_t textLength,
                         uint32_t totalTextLength, uint32_t controlLength, const char* control) {
  if (!iOpen || (textLength > 0 && !text)) return false;
  if (!iNew) {
    // Only the header of a stored message is rewritten in place.
    if (append || !header || textLength != 0 || controlLength != 0 || totalTextLength != 0) return false;
    if (!iBase->rewriteHeader(iUid, iFrame, *header)) return false;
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
  return b.count() + uint32_t(b.iPending.size());
}

uint32_t SquishArea::msgnToUid(uint32_t n) {
  SquishBase& b = *iBase;
  if (!b.iOpen || n == 0 || !b.refreshIfUnlocked()) return 0;
  if (n > b.count()) {
    size_t i = n - b.count() - 1;
    return i < b.iPending.size() ? b.iPending[i]->iUid : 0;
  }
  if (n > b.count() || b.iIndex[n - 1].iOffset == 0) return 0;
  return b.iIndex[n - 1].iUid;
}

std::unique_ptr<MsgHandle> SquishArea::openMessage(MsgOpenMode mode, long number) {
  SquishBase& b = *iBase;
  if (!b.iOpen) return nullptr;
  if (mode == MsgOpenMode::Create) {
    if (number != 0 || !b.beginChange()) return nullptr;
    // The lock stays with the new message until it is closed, so that its
    // number and unique id stay its own.
    uint32_t uid = std::max<uint32_t>(b.iHdr.iNextUid, 1);
    if (!b.iIndex.empty()) uid = std::max(uid, b.iIndex.back().iUid + 1);
    if (!b.iPending.empty()) uid = std::max(uid, b.iPending.back()->iUid + 1);
    if (uid == 0 || uid == 0xFFFFFFFF) {
      b.endChange();
      return nullptr;
    }
    auto h = std::make_unique<SquishHandle>(iBase, true, uid);
    b.iPending.push_back(h.get());
    b.iCurrent = b.pendingNumber(h.get());
    return h;
  }
  if (!b.refreshIfUnlocked()) return nullptr;
  long n = number;
  if (number == kMsgNext) n = long(b.iCurrent) + 1;
  else if (number == -1) n = b.iCurrent;
  else if (number == -2) n = long(b.iCurrent) - 1;
  if (n == 0 && number == 0) b.iCurrent = 0;
  if (n <= 0 || uint64_t(n) > b.count()) return nullptr;
  const SqIndexRec& rec = b.iIndex[size_t(n - 1)];
  if (rec.iOffset == 0) return nullptr;
  uint8_t raw[kSqFrameHeaderSize + kMsgHeaderSize];
  if (b.iSqd->readAt(rec.iOffset, raw, sizeof raw) != long(sizeof raw)) return nullptr;
  SqFrameHeader fh;
  fh.decode(raw);
  if (!fh.damage(rec.iOffset, b.iHdr.iEnd).empty() || !fh.messageDamage().empty()) return nullptr;
  auto h = std::make_unique<SquishHandle>(iBase, false, rec.iUid);
  h->iFrame = rec.iOffset;
  h->iFh = fh;
  h->iHdr.decode(raw + kSqFrameHeaderSize);
  b.iCurrent = uint32_t(n);
  return h;
}

// The index first (an empty one holds nothing, so a lone empty index left
// by a killed creator is simply used), then the data file complete under a
// temporary name, renamed into place only if no other program made one.
bool createBase(const std::string& base, SqPaths* paths) {
  Env& env = Env::get();
  std::string dir, name;
  splitPath(base, &dir, &name);
  if (!dir.empty() && !env.isDirectory(dir) && !env.makeDirs(dir)) return false;
  if (paths->iSqi.empty()) {
    paths->iSqi = base + ".sqi";
    auto sqi = env.open(paths->iSqi, OpenMode::kExclusive);
    if (!sqi || !sqi->close()) return false;
  }
  paths->iSqd = base + ".sqd";
  std::string tmp = paths->iSqd + ".new";
  SqBaseHeader hdr;
  uint8_t raw[kSqBaseHeaderSize];
  hdr.encode(raw);
  auto sqd = env.open(tmp, OpenMode::kTruncate);
  bool ok = sqd && sqd->writeAt(0, raw, sizeof raw) && sqd->close();
  sqd.reset();
  ok = ok && env.renameNoReplace(tmp, paths->iSqd);
  if (!ok) env.remove(tmp);
  return ok;
}

}  // namespace

Status openSquishBase(const std::string& path, BaseOpenMode mode, std::unique_ptr<MsgArea>* area) {
  auto fail = [&](Status::Code code, const std::string& why, int sysError = 0) {
    return Status::error(code, path + ": " + why, sysError);
  };
  Env& env = Env::get();
  SqPaths paths;
  bool found = findSquishFiles(path, &paths);
  if (!found) {
    if (mode == BaseOpenMode::Existing)
      return fail(Status::Code::NotFound, "no Squish base (both .sqd and .sqi are needed)");
    // Half a base is not ours to complete, unless the half is an empty
    // index: the missing file may be the one that held the messages.
    if (env.exists(path + ".sqd") || env.exists(path + ".SQD"))
      return fail(Status::Code::Corrupt, "the data file has no index beside it; not completed");
    if (!paths.iSqi.empty() && env.fileSize(paths.iSqi) != 0)
      return fail(Status::Code::Corrupt, "the index has no data file beside it; not completed");
    if (!createBase(path, &paths)) {
      // Another program may have made it meanwhile.
      if (mode == BaseOpenMode::Create || !findSquishFiles(path, &paths))
        return fail(Status::Code::IoError, "cannot create the base");
    }
  }
  auto base = std::make_shared<SquishBase>();
  base->iBase = path;
  base->iPaths = paths;
  base->iSqd = env.open(paths.iSqd, OpenMode::kReadWrite);
  base->iSqi = env.open(paths.iSqi, OpenMode::kReadWrite);
  if (!base->iSqd || !base->iSqi) {
    base->iReadOnly = true;
    int err = 0;
    base->iSqd = env.open(paths.iSqd, OpenMode::kRead, &err);
    if (!base->iSqd) return fail(Status::Code::IoError, "cannot open " + paths.iSqd, err);
    base->iSqi = env.open(paths.iSqi, OpenMode::kRead, &err);
    if (!base->iSqi) return fail(Status::Code::IoError, "cannot open " + paths.iSqi, err);
  }
  if (!base->load()) return fail(Status::Code::Corrupt, "damaged base header, or the index cannot be read");
  // A new base never replaces one that holds messages.
  if (found && mode == BaseOpenMode::Create && base->iHdr.iCount != 0)
    return fail(Status::Code::Exists, "the base already holds messages; not created anew");
  *area = std::make_unique<SquishArea>(std::move(base));
  return Status::ok();
}

}  // namespace qv
