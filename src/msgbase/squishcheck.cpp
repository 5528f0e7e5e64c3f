// Looking into a Squish base: validation, figures, packing.
#include <algorithm>
#include <cstring>
#include <set>

#include "msgbase/squish.h"
#include "msgbase/squishfmt.h"

namespace qv {

namespace {

std::string hex(uint32_t v) {
  char buf[16];
  static const char digits[] = "0123456789abcdef";
  int n = 0;
  char tmp[8];
  do {
    tmp[n++] = digits[v & 15];
    v >>= 4;
  } while (v != 0);
  int i = 0;
  buf[i++] = '0';
  buf[i++] = 'x';
  while (n > 0) buf[i++] = tmp[--n];
  return std::string(buf, size_t(i));
}

std::string num(uint64_t v) { return std::to_string(v); }

bool readFrame(File& sqd, uint32_t offset, uint32_t end, SqFrameHeader* fh, std::string* why) {
  uint8_t raw[kSqFrameHeaderSize];
  if (offset < kSqBaseHeaderSize || uint64_t(offset) + kSqFrameHeaderSize > end) {
    *why = "offset outside the frames (end offset " + hex(end) + ")";
    return false;
  }
  if (sqd.readAt(offset, raw, sizeof raw) != long(sizeof raw)) {
    *why = "cannot read the frame header";
    return false;
  }
  fh->decode(raw);
  *why = fh->damage(offset, end);
  return why->empty();
}

struct Span {
  uint32_t iOffset;
  uint64_t iLength;
};

// Walks one chain from the base header's first to its last frame. Ends of a
// chain are taken from the base header: a stale link at either end is what
// an interrupted change leaves, harmless to every reader.
// skip is a frame whose deletion is being finished: the walk steps over it.
void walkChain(File& sqd, const SqBaseHeader& hdr, bool freeChain, uint32_t skip, std::vector<uint32_t>* frames,
               std::vector<Span>* spans, BaseReport* r) {
  const char* what = freeChain ? "free chain" : "message chain";
  uint32_t first = freeChain ? hdr.iFirstFree : hdr.iFirst;
  uint32_t last = freeChain ? hdr.iLastFree : hdr.iLast;
  std::set<uint32_t> seen;
  uint32_t cur = first, before = 0;
  while (cur != 0) {
    if (!seen.insert(cur).second) {
      r->problems.push_back(std::string(what) + ": loops back to the frame at " + hex(cur));
      return;
    }
    SqFrameHeader fh;
    std::string why;
    if (!readFrame(sqd, cur, hdr.iEnd, &fh, &why)) {
      r->problems.push_back(std::string(what) + ": frame at " + hex(cur) + ": " + why);
      return;
    }
    if (cur == skip && !freeChain) {
      if (cur == last) return;
      cur = fh.iNext;
      continue;
    }
    if (freeChain && fh.iType != kSqFrameFree)
      r->problems.push_back(std::string(what) + ": frame at " + hex(cur) + " has type " + num(fh.iType) + ", not free");
    if (!freeChain) {
      std::string bad = fh.messageDamage();
      if (!bad.empty()) r->problems.push_back(std::string(what) + ": frame at " + hex(cur) + ": " + bad);
    }
    if (fh.iPrev != before && !(skip != 0 && fh.iPrev == skip)) {
      if (before == 0)
        r->notes.push_back(std::string(what) + ": the first frame at " + hex(cur) + " keeps a stale back link");
      else
        r->problems.push_back(std::string(what) + ": frame at " + hex(cur) + " links back to " + hex(fh.iPrev) +
                              " instead of " + hex(before));
    }
    frames->push_back(cur);
    spans->push_back({cur, uint64_t(kSqFrameHeaderSize) + fh.iFrameLength});
    if (cur == last) {
      if (fh.iNext != 0)
        r->notes.push_back(std::string(what) + ": the last frame at " + hex(cur) + " keeps a stale link to " +
                           hex(fh.iNext) + " (an interrupted write)");
      return;
    }
    before = cur;
    cur = fh.iNext;
  }
  if (first != 0)
    r->problems.push_back(std::string(what) + ": broken, it ends at the frame at " + hex(before) +
                          " without reaching the last frame at " + hex(last));
}

uint32_t markAsNumber(const SqSnapshot& s) {
  uint32_t mark = s.iHdr.iHighWater;
  if (mark == 0) return 0;
  uint32_t n = 0;
  for (size_t i = 0; i < s.iIndex.size() && s.iIndex[i].iUid <= mark; ++i) n = uint32_t(i + 1);
  return n;
}

}  // namespace

Status checkSquishBase(const std::string& path, BaseReport* report) {
  SqSnapshot s;
  Status opened = openSnapshot(path, false, &s);
  if (!opened) return opened;
  BaseReport& r = *report;
  // A shared lock keeps writers out while we look; when another program
  // holds the lock, a change may be half done and its traces are notes.
  bool busy = !s.iSqd->lock(0, 1, false, false);
  if (!busy) {
    Status again = readSnapshot(path, &s);
    if (!again) return again;
  }
  if (busy) r.notes.push_back("the base is locked by another program; a change may be in progress");
  auto fault = [&](const std::string& text) { (busy ? r.notes : r.problems).push_back(text); };
  // A deletion a killed writer left behind is judged as the next writer
  // will finish it.
  SqJournal j;
  uint32_t skip = 0;
  bool haveJournal = readJournal(*s.iSqi, s.iHdr.iCount, &j);
  uint32_t rehash = 0xFFFFFFFF;
  if (haveJournal && j.iRehash) {
    rehash = j.iPos;
    r.notes.push_back("a header rewrite of message " + num(j.iPos + 1) +
                      " was interrupted; the next change to the base takes its index hash again");
  } else if (haveJournal) {
    std::vector<SqIndexRec> tail;
    if (j.iCommitted || (s.iIndex.size() >= j.iPos &&
                         recoverTail(*s.iSqi, *s.iSqd, s.iHdr.iEnd, j.iPos ? s.iIndex[j.iPos - 1].iUid : 0, j, &tail))) {
      r.notes.push_back("the deletion of message " + num(j.iPos + 1) +
                        " was interrupted; the next change to the base finishes it");
      skip = j.iFrame;
      if (!j.iCommitted) {
        s.iIndex.resize(j.iPos);
        s.iIndex.insert(s.iIndex.end(), tail.begin(), tail.end());
        s.iHdr.iCount = s.iHdr.iHighest = j.iOldCount - 1;
        if (skip != 0 && skip == s.iHdr.iFirst) s.iHdr.iFirst = j.iNext;
        if (skip != 0 && skip == s.iHdr.iLast) s.iHdr.iLast = j.iPrev;
      }
    }
  }
  const SqBaseHeader& h = s.iHdr;

  std::vector<uint32_t> chain, freeFrames;
  std::vector<Span> spans;
  walkChain(*s.iSqd, h, false, skip, &chain, &spans, &r);
  walkChain(*s.iSqd, h, true, 0, &freeFrames, &spans, &r);
  if (chain.size() != h.iCount)
    fault("the message chain holds " + num(chain.size()) + " frames, the base header counts " + num(h.iCount) +
          " messages");

  if (s.iIndex.size() < h.iCount)
    fault("the index holds " + num(s.iIndex.size()) + " records for " + num(h.iCount) + " messages");
  uint32_t prevUid = 0;
  for (size_t i = 0; i < s.iIndex.size(); ++i) {
    const SqIndexRec& rec = s.iIndex[i];
    std::string msg = "message " + num(i + 1) + ": ";
    if (rec.iUid == 0 || rec.iUid == 0xFFFFFFFF) {
      r.problems.push_back(msg + "invalid unique id " + hex(rec.iUid));
    } else {
      if (rec.iUid <= prevUid) r.problems.push_back(msg + "unique id " + num(rec.iUid) + " not above the one before");
      if (rec.iUid >= h.iNextUid)
        r.problems.push_back(msg + "unique id " + num(rec.iUid) + " not below the next unique id " + num(h.iNextUid));
      prevUid = rec.iUid;
    }
    if (rec.iOffset == 0) {
      fault(msg + "the index record has no frame");
      continue;
    }
    if (rec.iOffset >= h.iEnd) {
      r.problems.push_back(msg + "the index record points to " + hex(rec.iOffset) + ", past the end offset " +
                           hex(h.iEnd));
      continue;
    }
    if (i < chain.size() && chain[i] != rec.iOffset)
      r.problems.push_back(msg + "the index points to the frame at " + hex(rec.iOffset) +
                           ", the message chain has " + hex(chain[i]) + " there");
    SqFrameHeader fh;
    std::string why;
    if (!readFrame(*s.iSqd, rec.iOffset, h.iEnd, &fh, &why) || !(why = fh.messageDamage()).empty()) {
      r.problems.push_back(msg + "the frame at " + hex(rec.iOffset) + ": " + why);
      continue;
    }
    uint8_t raw[kMsgHeaderSize];
    if (s.iSqd->readAt(uint64_t(rec.iOffset) + kSqFrameHeaderSize, raw, sizeof raw) != long(sizeof raw)) {
      r.problems.push_back(msg + "cannot read the message header");
      continue;
    }
    MsgHeader mh;
    mh.decode(raw);
    bool received = (mh.iAttr & kAttrReceived) != 0;
    uint32_t hash = squishHash(mh.iTo, kToSize, received);
    if (rec.iHash != hash && i != rehash) {
      if (rec.iHash == (hash & 0x7FFFFFFFu) && received)
        r.notes.push_back(msg + "the index hash lacks the received bit (an older writer)");
      else
        r.problems.push_back(msg + "index hash " + hex(rec.iHash) + " does not match the addressee (" + hex(hash) + ")");
    }
    if ((mh.iAttr & kAttrUidValid) && mh.iUmsgId != rec.iUid)
      r.problems.push_back(msg + "the header's unique id " + num(mh.iUmsgId) + " differs from the index (" +
                           num(rec.iUid) + ")");
  }
  if (h.iHighWater != 0 && h.iHighWater >= h.iNextUid)
    r.problems.push_back("the high-water mark " + num(h.iHighWater) + " is not below the next unique id " +
                         num(h.iNextUid));

  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.iOffset < b.iOffset; });
  uint64_t at = kSqBaseHeaderSize, gapBytes = 0, gaps = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].iOffset < at) {
      if (i > 0)
        r.problems.push_back("the frames at " + hex(spans[i - 1].iOffset) + " and " + hex(spans[i].iOffset) +
                             " overlap");
    } else if (spans[i].iOffset > at) {
      gapBytes += spans[i].iOffset - at;
      ++gaps;
    }
    at = std::max<uint64_t>(at, spans[i].iOffset + spans[i].iLength);
  }
  if (at < h.iEnd) {
    gapBytes += h.iEnd - at;
    ++gaps;
  }
  if (gapBytes > 0)
    r.notes.push_back(num(gapBytes) + " bytes in " + num(gaps) + " places are reached by neither chain (pack reclaims them)");
  if (s.iSqdSize > h.iEnd)
    r.notes.push_back(num(s.iSqdSize - h.iEnd) + " bytes past the end offset (the next message takes them)");
  if (!busy) s.iSqd->unlock(0, 1);
  return Status::ok();
}

Status squishInfo(const std::string& path, SquishInfo* info) {
  SqSnapshot s;
  Status opened = openSnapshot(path, false, &s);
  if (!opened) return opened;
  info->numMessages = s.iHdr.iCount;
  info->highestMessage = s.iHdr.iHighest;
  info->nextUid = s.iHdr.iNextUid;
  info->highWater = markAsNumber(s);
  info->freeFrames = 0;
  info->freeBytes = 0;
  std::set<uint32_t> seen;
  for (uint32_t cur = s.iHdr.iFirstFree; cur != 0 && seen.insert(cur).second;) {
    SqFrameHeader fh;
    std::string why;
    if (!readFrame(*s.iSqd, cur, s.iHdr.iEnd, &fh, &why) || fh.iType != kSqFrameFree) break;
    ++info->freeFrames;
    info->freeBytes += uint64_t(kSqFrameHeaderSize) + fh.iFrameLength;
    if (cur == s.iHdr.iLastFree) break;
    cur = fh.iNext;
  }
  return Status::ok();
}

Status packSquishBase(const std::string& path) {
  auto fail = [&](Status::Code code, const std::string& why, int sysError = 0) {
    return Status::error(code, path + ": " + why, sysError);
  };
  SqSnapshot s;
  Status opened = openSnapshot(path, true, &s);
  if (!opened) return opened;
  if (!lockSqd(*s.iSqd, kSqLockWaitMs))
    return fail(Status::Code::Busy, "the base is locked by another program; not packed");
  Status again = readSnapshot(path, &s);
  if (!again) return again;
  const SqBaseHeader& h = s.iHdr;
  if (s.iIndex.size() < h.iCount)
    return fail(Status::Code::Corrupt, "the index is shorter than the message count; not packed");

  // Every message is checked before anything is written: a base that has
  // lost a message is left for check to explain, never packed smaller.
  struct Keep {
    uint32_t iOffset, iLength, iCtrl, iUid, iHash;
  };
  std::vector<Keep> keep;
  keep.reserve(s.iIndex.size());
  for (size_t i = 0; i < s.iIndex.size(); ++i) {
    const SqIndexRec& rec = s.iIndex[i];
    if (rec.iOffset == 0) continue;  // a write that never finished
    SqFrameHeader fh;
    std::string why;
    if (!readFrame(*s.iSqd, rec.iOffset, h.iEnd, &fh, &why) || !(why = fh.messageDamage()).empty())
      return fail(Status::Code::Corrupt, "message " + num(i + 1) + " is damaged (" + why + "); not packed");
    keep.push_back({rec.iOffset, fh.iMsgLength, fh.iCtrlLength, rec.iUid, rec.iHash});
  }

  Env& env = Env::get();
  std::string newSqd = s.iPaths.iSqd + ".new", newSqi = s.iPaths.iSqi + ".new";
  int err = 0;
  auto d = env.open(newSqd, OpenMode::kTruncate, &err);
  auto x = d ? env.open(newSqi, OpenMode::kTruncate, &err) : nullptr;
  auto cleanup = [&](Status::Code code, const std::string& why) {
    d.reset();
    x.reset();
    env.remove(newSqd);
    env.remove(newSqi);
    return fail(code, why, err);
  };
  if (!d || !x) return cleanup(Status::Code::IoError, "cannot create the packed files");
  SqBaseHeader nh = h;
  nh.iCount = nh.iHighest = uint32_t(keep.size());
  nh.iFirstFree = nh.iLastFree = 0;
  uint64_t pos = kSqBaseHeaderSize;
  std::string idx;
  idx.reserve(keep.size() * kSqIndexRecSize);
  std::string buf;
  uint32_t prev = 0;
  for (size_t i = 0; i < keep.size(); ++i) {
    const Keep& k = keep[i];
    uint64_t size = uint64_t(kSqFrameHeaderSize) + k.iLength;
    if (pos + size > 0xFFFFFFFFull) return cleanup(Status::Code::Invalid, "the packed base would not fit 4 GB");
    buf.assign(size, '\0');
    if (s.iSqd->readAt(k.iOffset, buf.data(), size) != long(size))
      return cleanup(Status::Code::IoError, "cannot read a message");
    SqFrameHeader fh;
    fh.iPrev = prev;
    fh.iNext = i + 1 < keep.size() ? uint32_t(pos + size) : 0;
    fh.iFrameLength = fh.iMsgLength = k.iLength;
    fh.iCtrlLength = k.iCtrl;
    fh.iType = kSqFrameNormal;
    fh.encode(reinterpret_cast<uint8_t*>(buf.data()));
    MsgHeader mh;
    mh.decode(reinterpret_cast<const uint8_t*>(buf.data()) + kSqFrameHeaderSize);
    if (!d->writeAt(pos, buf.data(), buf.size()))
      return cleanup(Status::Code::IoError, "cannot write the packed data file");
    SqIndexRec rec{uint32_t(pos), k.iUid, squishHash(mh.iTo, kToSize, (mh.iAttr & kAttrReceived) != 0)};
    uint8_t ir[kSqIndexRecSize];
    encodeIndexRec(rec, ir);
    idx.append(reinterpret_cast<const char*>(ir), sizeof ir);
    if (i == 0) nh.iFirst = uint32_t(pos);
    nh.iLast = uint32_t(pos);
    prev = uint32_t(pos);
    pos += size;
  }
  if (keep.empty()) nh.iFirst = nh.iLast = 0;
  nh.iEnd = uint32_t(pos);
  uint8_t raw[kSqBaseHeaderSize];
  nh.encode(raw);
  if (!d->writeAt(0, raw, sizeof raw) || !x->writeAt(0, idx.data(), idx.size()) || !d->sync() || !x->sync() ||
      !d->close() || !x->close())
    return cleanup(Status::Code::IoError, "cannot write the packed files");

  // The old files step aside as .bak and go only once both new ones are in.
  std::string bakSqd = s.iPaths.iSqd + ".bak", bakSqi = s.iPaths.iSqi + ".bak";
  if (!env.rename(s.iPaths.iSqd, bakSqd)) return cleanup(Status::Code::IoError, "cannot rename the data file");
  if (!env.rename(s.iPaths.iSqi, bakSqi)) {
    env.rename(bakSqd, s.iPaths.iSqd);
    return cleanup(Status::Code::IoError, "cannot rename the index");
  }
  if (!env.rename(newSqd, s.iPaths.iSqd) || !env.rename(newSqi, s.iPaths.iSqi)) {
    env.rename(bakSqd, s.iPaths.iSqd);
    env.rename(bakSqi, s.iPaths.iSqi);
    return cleanup(Status::Code::IoError, "cannot put the packed files in place; the old ones are back");
  }
  env.remove(bakSqd);
  env.remove(bakSqi);
  return Status::ok();
}

}  // namespace qv
