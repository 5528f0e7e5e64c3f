// What the next writer does with the journal of a Squish base: finishing or
// undoing what a killed writer of ours left, or putting right what the base
// itself shows when another program changed it since.
#include <algorithm>
#include <set>

#include "msgbase/msgapi.h"
#include "msgbase/squishbase.h"
#include "msgbase/squishjournal.h"
#include "msgbase/squishnames.h"

namespace qv {

std::string SquishBase::journalPath() const { return journalPathFor(iPaths.iSqd); }

// The journal is opened (and made) with the first lock a writer takes, so
// that looking at it costs one read per lock.
bool SquishBase::openJournal() {
  if (iJournal || iReadOnly) return iJournal != nullptr;
  iJournal = Env::get().open(journalPath(), OpenMode::kCreate, nullptr, OpenRule::kRegular);
  if (iJournal) Env::get().raiseOpenFiles(1);
  return iJournal != nullptr;
}

bool SquishBase::writeJournal(const SqJournal& j) {
  if (!openJournal()) return false;
  iJournalDone = false;
  std::string bytes = encodeJournal(j);
  if (!iJournal->writeAt(0, bytes.data(), bytes.size())) return false;
  iJournalPending = true;
  return true;
}

// Cleared by overwriting the mark at its start, which is cheaper than
// cutting the file.
void SquishBase::clearJournal() {
  const uint8_t cleared[4] = {0, 0, 0, 0};
  if (openJournal()) {
    if (iJournal->writeAt(0, cleared, sizeof cleared)) iJournalPending = iJournalDone = false;
    return;
  }
  // A base we may not write: the entry stays for a writer that may.
}

// One read for both parts.
SqJournalFound SquishBase::readJournal(SqJournal* j, SqFiles* files) {
  SqJournalFound found;
  if (!openJournal()) {
    found.iEntry = readJournalFile(journalPath(), j);
    return found;
  }
  char buf[kSqFilesAt + 40];
  long got = iJournal->readAt(0, buf, sizeof buf);
  if (got <= 0) return found;
  std::string_view bytes(buf, size_t(got));
  found.iEntry = decodeJournal(bytes, j);
  found.iPackFiles = bytes.size() >= sizeof buf && decodeFiles(bytes.substr(kSqFilesAt), files);
  return found;
}

bool SquishBase::announceFiles(const FileId& sqd, const FileId& sqi) {
  if (!openJournal()) return false;
  std::string bytes = encodeFiles({sqd, sqi});
  return iJournal->writeAt(kSqFilesAt, bytes.data(), bytes.size());
}

// Under the lock: whatever a killed writer entered in the journal is
// finished, when the base is still where the entry left it; else what the
// base itself shows is put right and the rest reported.
bool SquishBase::recover() {
  SqJournal j;
  SqFiles files;
  return recover(readJournal(&j, &files).iEntry ? &j : nullptr);
}

bool SquishBase::recover(const SqJournal* entry) {
  if (!entry) {
    iJournalPending = false;
    return true;
  }
  const SqJournal& j = *entry;
  if (iReadOnly) return true;
  bool ok = true;
  switch (j.iKind) {
    case SqJournalKind::kRehash: {
      // The hash is always taken from the header it stands for, whoever
      // changed the base since.
      uint32_t n = findUid(j.iUid);
      MsgHeader h;
      if (n != 0 && iIndex[n - 1].iOffset == j.iFrame && readMessageHeader(j.iFrame, &h)) {
        SqIndexRec rec = iIndex[n - 1];
        rec.iHash = headerHash(h);
        uint8_t ir[kSqIndexRecSize];
        encodeIndexRec(rec, ir);
        if (rec.iHash != iIndex[n - 1].iHash && !iSqi->writeAt(uint64_t(n - 1) * kSqIndexRecSize, ir, sizeof ir))
          return false;
        iIndex[n - 1] = rec;
      }
      clearJournal();
      return true;
    }
    case SqJournalKind::kDelete:
      ok = recoverDelete(j);
      break;
    case SqJournalKind::kPack:
      ok = recoverPack(j);
      break;
    case SqJournalKind::kNone:
      break;
  }
  return ok && load();
}

bool SquishBase::recoverDelete(const SqJournal& j) {
  SqDeleteStage stage = deleteStage(j, iHdrRaw);
  if (stage == SqDeleteStage::kBegun) {
    // The frame must still be the message the entry names, and the index
    // must show which record goes.
    MsgHeader h;
    bool frameOk = j.iFrame == 0 || readMessageHeader(j.iFrame, &h);
    if (frameOk && j.iFrame != 0 && (h.iAttr & kAttrUidValid) && h.iUmsgId != j.iUid) frameOk = false;
    std::vector<SqIndexRec> tail;
    uint32_t prevUid = j.iPos > 0 && iIndex.size() >= j.iPos ? iIndex[j.iPos - 1].iUid : 0;
    if (!frameOk || iIndex.size() < j.iPos ||
        !recoverTail(*iSqi, *iSqd, iHdr.iEnd, prevUid, j.iPos, j.iOldCount, j.iFrame, &tail)) {
      stage = SqDeleteStage::kStale;
    } else {
      std::string buf(tail.size() * kSqIndexRecSize, '\0');
      for (size_t i = 0; i < tail.size(); ++i)
        encodeIndexRec(tail[i], reinterpret_cast<uint8_t*>(buf.data()) + i * kSqIndexRecSize);
      if (!buf.empty() && !iSqi->writeAt(uint64_t(j.iPos) * kSqIndexRecSize, buf.data(), buf.size())) return false;
      SqBaseHeader saved = iHdr;
      SqBaseHeader counted = countedHeader(j);
      iHdr.iCount = iHdr.iHighest = counted.iCount;
      iHdr.iFirst = counted.iFirst;
      iHdr.iLast = counted.iLast;
      if (!writeHeader()) {
        iHdr = saved;
        return false;
      }
      stage = SqDeleteStage::kCounted;
    }
  }
  switch (stage) {
    case SqDeleteStage::kCounted:
    case SqDeleteStage::kFreed:
      finishDelete(j);
      break;
    case SqDeleteStage::kStale:
      repairAfterOthers(j);
      clearJournal();
      break;
    case SqDeleteStage::kBegun:
      break;
  }
  return true;
}

// The rest of a deletion once the base header counts without it, each step
// looking first whether it was done: the chain closes over the frame (its
// successor's back link first, so that a writer deleting a neighbour
// meanwhile still finds a whole chain), the frame goes to the free chain,
// the index is cut, the entry goes.
void SquishBase::finishDelete(const SqJournal& j, bool clearLater, const SqFrameHeader* known, bool cutIndex) {
  uint32_t d = j.iFrame;
  bool done = true;
  if (d != 0) {
    SqFrameHeader fh;
    if (j.iNext != 0 && (known || (readFrameHeader(j.iNext, &fh) && fh.iPrev == d)))
      done = writeLink(j.iNext, false, j.iPrev);
    if (done && j.iPrev != 0 && (known || (readFrameHeader(j.iPrev, &fh) && fh.iNext == d)))
      done = writeLink(j.iPrev, true, j.iNext);
    done = done && freeFrame(d, known);
  }
  done = (!cutIndex || iSqi->truncate(uint64_t(iHdr.iCount) * kSqIndexRecSize)) && done;
  iCheckedLast = 0;
  // A step that failed is tried again from the journal, at the next lock.
  if (done && clearLater) iJournalDone = true;
  else if (done) clearJournal();
}

// Puts a frame that no chain reaches at the tail of the free chain; every
// step may be done twice. False when a write failed (the next try finishes
// it); a frame that cannot go there stays unreachable until pack.
bool SquishBase::freeFrame(uint32_t d, const SqFrameHeader* known) {
  uint32_t lastFree = iHdr.iLastFree;
  SqFrameHeader dh, lf;
  if (iHdr.halfFreeChain() || lastFree == d) return true;
  if (known)
    dh = *known;
  else if (!readFrameHeader(d, &dh))
    return true;
  const bool tailKnown =
      lastFree == iFreedTail && iFreedSpan != 0 && iFreedSpan == lockSpan() && iFreedGeneration == iGeneration;
  if (lastFree != 0 && !tailKnown && (!readFrameHeader(lastFree, &lf) || lf.iType != kSqFrameFree)) return true;
  SqFrameHeader ff;
  ff.iPrev = lastFree;
  ff.iFrameLength = dh.iFrameLength;
  ff.iType = kSqFrameFree;
  uint8_t raw[kSqFrameHeaderSize];
  ff.encode(raw);
  if (!iSqd->writeAt(d, raw, sizeof raw) || (lastFree != 0 && !writeLink(lastFree, true, d))) return false;
  SqBaseHeader saved = iHdr;
  if (iHdr.iFirstFree == 0) iHdr.iFirstFree = d;
  iHdr.iLastFree = d;
  if (writeHeader()) {
    iFreedTail = d;
    iFreedSpan = lockSpan();
    iFreedGeneration = iGeneration;
    return true;
  }
  iHdr = saved;
  return false;
}

// Another program wrote to the base after one of our deletions was killed.
// Nothing of the entry is replayed; what the base itself shows is put right:
// an index record the move down left doubled, records whose frame went to
// the free chain, and the entry's frame when the message chain still holds it
// though no record names it any more. It is then reached by no chain, until
// pack.
void SquishBase::repairAfterOthers(const SqJournal& j) {
  std::vector<std::string> done;
  std::set<uint32_t> freeFrames;
  std::set<uint32_t> seen;
  for (uint32_t cur = iHdr.iFirstFree; cur != 0 && seen.insert(cur).second;) {
    SqFrameHeader fh;
    if (!readFrameHeader(cur, &fh) || fh.iType != kSqFrameFree) break;
    freeFrames.insert(cur);
    if (cur == iHdr.iLastFree) break;
    cur = fh.iNext;
  }
  uint32_t n = count();
  std::vector<SqIndexRec> kept;
  kept.reserve(n);
  size_t firstChange = n;
  for (size_t i = 0; i < n; ++i) {
    const SqIndexRec& r = iIndex[i];
    bool twice = !kept.empty() && kept.back().iOffset == r.iOffset && kept.back().iUid == r.iUid;
    bool gone = r.iOffset != 0 && freeFrames.count(r.iOffset) != 0;
    if (twice || gone) {
      firstChange = std::min(firstChange, kept.size());
      done.push_back(std::string(twice ? "an index record held twice" : "an index record of a freed frame") +
                     " (unique id " + std::to_string(r.iUid) + ")");
      continue;
    }
    kept.push_back(r);
  }
  SqBaseHeader saved = iHdr;
  bool headerChanged = false;
  if (kept.size() != n && iIndex.size() >= iHdr.iCount) {
    std::string buf((kept.size() - firstChange) * kSqIndexRecSize, '\0');
    for (size_t i = firstChange; i < kept.size(); ++i)
      encodeIndexRec(kept[i], reinterpret_cast<uint8_t*>(buf.data()) + (i - firstChange) * kSqIndexRecSize);
    if (!buf.empty() && !iSqi->writeAt(uint64_t(firstChange) * kSqIndexRecSize, buf.data(), buf.size())) return;
    iHdr.iCount = iHdr.iHighest = uint32_t(kept.size());
    iIndex = kept;
    headerChanged = true;
  }
  uint32_t d = j.iFrame;
  MsgHeader h;
  bool named = false;
  for (const SqIndexRec& r : iIndex) named = named || r.iOffset == d;
  SqFrameHeader dh;
  if (d != 0 && !named && readFrameHeader(d, &dh) && dh.messageDamage().empty() && readMessageHeader(d, &h) &&
      (!(h.iAttr & kAttrUidValid) || h.iUmsgId == j.iUid)) {
    SqFrameHeader ph, nh;
    bool first = iHdr.iFirst == d, last = iHdr.iLast == d;
    bool fromPrev = !first && dh.iPrev != 0 && readFrameHeader(dh.iPrev, &ph) && ph.iNext == d;
    uint32_t next = last ? 0 : dh.iNext;
    if ((first || fromPrev) && (last || (next != 0 && readFrameHeader(next, &nh)))) {
      uint32_t prev = first ? 0 : dh.iPrev;
      if (next != 0) writeLink(next, false, prev);
      if (prev != 0) writeLink(prev, true, next);
      if (first) iHdr.iFirst = next;
      if (last) iHdr.iLast = prev;
      headerChanged = headerChanged || first || last;
      done.push_back("the frame at " + hexText(d) + " taken off the message chain");
    }
  }
  // An index move cut inside a record leaves a record of two halves and
  // the records after it unmoved. Where the index still disagrees with a
  // whole message chain, it is built again from the chain, when every frame
  // it names is on the chain (or is the entry's one): nothing it reaches is
  // given up.
  std::vector<SqIndexRec> chain;
  if (indexFromChain(&chain, ChainCheck::kLinked)) {
    std::set<uint32_t> chained;
    for (const SqIndexRec& r : chain) chained.insert(r.iOffset);
    bool differs = chain.size() != count(), covered = true;
    for (uint32_t i = 0; i < count(); ++i) {
      const SqIndexRec& r = iIndex[i];
      if (r.iOffset != d && !chained.count(r.iOffset)) covered = false;
      if (i < chain.size() && (r.iOffset != chain[i].iOffset || r.iUid != chain[i].iUid || r.iHash != chain[i].iHash))
        differs = true;
    }
    if (differs && covered) {
      std::string buf(chain.size() * kSqIndexRecSize, '\0');
      for (size_t i = 0; i < chain.size(); ++i)
        encodeIndexRec(chain[i], reinterpret_cast<uint8_t*>(buf.data()) + i * kSqIndexRecSize);
      if (buf.empty() || iSqi->writeAt(0, buf.data(), buf.size())) {
        iHdr.iCount = iHdr.iHighest = uint32_t(chain.size());
        iIndex = chain;
        headerChanged = true;
        done.push_back("the index built again from the message chain");
      }
    }
  }
  if (headerChanged && !writeHeader()) iHdr = saved;
  iSqi->truncate(uint64_t(iHdr.iCount) * kSqIndexRecSize);
  iCheckedLast = 0;
  std::string line = iBase + ": a deletion (unique id " + std::to_string(j.iUid) +
                     ") was interrupted and another program changed the base since";
  if (done.empty()) {
    line += "; nothing to repair";
  } else {
    line += "; repaired:";
    for (size_t i = 0; i < done.size(); ++i) line += (i ? ", " : " ") + done[i];
  }
  msgNotice(line);
}

// A pack entered itself before its renames. Killed between them, the data
// file is the packed one and the index the old one: the packed index is put
// in (or, when it is gone, built again from the message chain). Before or
// after the renames there is nothing but leftovers to remove.
bool SquishBase::recoverPack(const SqJournal& j) {
  Env& env = Env::get();
  std::string newSqd = newPathFor(iPaths.iSqd), newSqi = newPathFor(iPaths.iSqi);
  std::string bakSqd = oldPathFor(iPaths.iSqd), bakSqi = oldPathFor(iPaths.iSqi);
  FileId sqdNow, sqiNow, id;
  bool haveD = env.fileId(iPaths.iSqd, &sqdNow), haveI = env.fileId(iPaths.iSqi, &sqiNow);
  if (haveD && haveI && sqdNow == j.iNewSqd && sqiNow == j.iOldSqi) {
    // This handle may still be on the old files: first the packed data file.
    iPackPending = true;
    if (!reopenIfReplaced()) return false;
    bool put = env.fileId(newSqi, &id) && id == j.iNewSqi && env.rename(newSqi, iPaths.iSqi);
    if (!put) {
      std::vector<SqIndexRec> idx;
      if (!indexFromChain(&idx)) {
        msgNotice(iBase + ": a pack was interrupted and the index cannot be built from the message chain");
        return false;
      }
      std::string buf(idx.size() * kSqIndexRecSize, '\0');
      for (size_t i = 0; i < idx.size(); ++i)
        encodeIndexRec(idx[i], reinterpret_cast<uint8_t*>(buf.data()) + i * kSqIndexRecSize);
      std::string tmp = rebuiltIndexPathFor(iPaths.iSqi);
      auto f = env.open(tmp, OpenMode::kTruncate);
      bool ok = f && f->writeAt(0, buf.data(), buf.size()) && f->sync() && f->close();
      f.reset();
      if (!ok || !env.rename(tmp, iPaths.iSqi)) {
        env.remove(tmp);
        return false;
      }
    }
    iPackPending = true;
    if (!reopenIfReplaced()) return false;
    iPackPending = false;
    announceFiles(iSqdId, iSqiId);
    msgNotice(iBase + ": a pack was interrupted between its renames; its index is in place now");
  } else if (haveD && haveI) {
    // Killed after both renames: the names may lead to files this handle
    // has not opened yet.
    iPackPending = true;
    bool ok = reopenIfReplaced();
    iPackPending = false;
    if (!ok) return false;
    announceFiles(iSqdId, iSqiId);
  }
  // Leftovers of ours only: the names are ours, and the old files are
  // removed only while they are still the ones in the entry.
  if (env.fileId(newSqd, &id) && id == j.iNewSqd) env.remove(newSqd);
  if (env.fileId(newSqi, &id) && id == j.iNewSqi) env.remove(newSqi);
  if (env.fileId(bakSqd, &id) && id == j.iOldSqd) env.remove(bakSqd);
  if (env.fileId(bakSqi, &id) && id == j.iOldSqi) env.remove(bakSqi);
  clearJournal();
  return true;
}

bool SquishBase::indexFromChain(std::vector<SqIndexRec>* out, ChainCheck check) {
  const bool counted = check == ChainCheck::kCounted;
  out->clear();
  std::set<uint32_t> seen;
  uint32_t prevUid = 0, prev = 0;
  for (uint32_t cur = iHdr.iFirst; cur != 0;) {
    SqFrameHeader fh;
    MsgHeader h;
    if (!seen.insert(cur).second || !readFrameHeader(cur, &fh) || !fh.messageDamage().empty() ||
        (!counted && fh.iPrev != prev) || !readMessageHeader(cur, &h) || !(h.iAttr & kAttrUidValid) ||
        h.iUmsgId <= prevUid)
      return false;
    out->push_back({cur, h.iUmsgId, headerHash(h)});
    prevUid = h.iUmsgId;
    prev = cur;
    if (cur == iHdr.iLast) break;
    cur = fh.iNext;
  }
  if (counted) return out->size() == iHdr.iCount;
  return prev == iHdr.iLast;
}

void SquishBase::viewUnfinished() {
  iPackPending = false;
  SqJournal j;
  if (!readJournalFile(journalPath(), &j)) return;
  if (j.iKind == SqJournalKind::kDelete) {
    // A deletion whose base header was not yet written reads as finished,
    // so that the numbers do not move twice.
    std::vector<SqIndexRec> tail;
    if (deleteStage(j, iHdrRaw) == SqDeleteStage::kBegun && iIndex.size() == iHdr.iCount && j.iOldCount == iHdr.iCount &&
        recoverTail(*iSqi, *iSqd, iHdr.iEnd, j.iPos ? iIndex[j.iPos - 1].iUid : 0, j.iPos, j.iOldCount, j.iFrame,
                    &tail)) {
      iIndex.resize(j.iPos);
      iIndex.insert(iIndex.end(), tail.begin(), tail.end());
    }
  } else if (j.iKind == SqJournalKind::kPack && iHaveIds && iSqdId == j.iNewSqd && iSqiId == j.iOldSqi) {
    std::vector<SqIndexRec> idx;
    iPackPending = true;
    if (indexFromChain(&idx)) iIndex = idx;
    else iIndex.clear();
  }
}

}  // namespace qv
