// Looking into a Squish base: validation and figures. Nothing here writes.
#include <algorithm>
#include <cstring>
#include <set>

#include "msgbase/squish.h"
#include "msgbase/squishfmt.h"
#include "msgbase/squishjournal.h"
#include "msgbase/squishnames.h"

namespace qv {

namespace {

// Checks a Squish base for consistency and gathers its figures from a snapshot of the base header
// and index. The check first adjusts the snapshot in memory for whatever the journal says was
// interrupted, then walks the message chain and the free chain, compares the index with the
// message chain record by record, and finally sweeps the frames of both chains for overlaps and
// gaps. Damage goes into the report's problems, and harmless or passing states into its notes. The
// journal has to be judged before the chains are walked, because it can change the counts, chain
// ends and index they are compared with.
std::string num(uint64_t v) { return std::to_string(v); }

// Fills fh only once the header could be read, so a frame that fails the damage test still leaves
// its decoded fields to the caller. On every failure why holds the reason.
bool readFrame(File& sqd, uint32_t offset, uint32_t end, SqFrameHeader* fh, std::string* why) {
  uint8_t raw[kSqFrameHeaderSize];
  // The sum is taken in 64 bits: an offset near 0xFFFFFFFF would wrap in 32 bits and pass as lying
  // before the end.
  if (offset < kSqBaseHeaderSize || uint64_t(offset) + kSqFrameHeaderSize > end) {
    *why = "offset outside the frames (end offset " + hexText(end) + ")";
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
  // 64 bits wide, since a damaged base can hold a frame length that overflows 32 bits once the
  // header size is added.
  uint64_t iLength;
};

// Walks one chain from the base header's first to its last frame. Ends of a
// chain are taken from the base header: a stale link at either end is what
// an interrupted change leaves, harmless to every reader.
// skip is a frame whose deletion is being finished: the walk steps over it.
// lockedElsewhere: another program holds the lock, so a frame marked busy
// is one it is replacing right now.
void walkChain(File& sqd, const SqBaseHeader& hdr, bool freeChain, uint32_t skip, bool lockedElsewhere,
               std::vector<uint32_t>* frames, std::vector<Span>* spans, BaseReport* r) {
  const char* what = freeChain ? "free chain" : "message chain";
  uint32_t first = freeChain ? hdr.iFirstFree : hdr.iFirst;
  uint32_t last = freeChain ? hdr.iLastFree : hdr.iLast;
  // Every offset visited is remembered, so links that form a circle end the walk instead of
  // running forever.
  std::set<uint32_t> seen;
  uint32_t cur = first, before = 0;
  while (cur != 0) {
    if (!seen.insert(cur).second) {
      r->problems.push_back(std::string(what) + ": loops back to the frame at " + hexText(cur));
      return;
    }
    SqFrameHeader fh;
    std::string why;
    if (!readFrame(sqd, cur, hdr.iEnd, &fh, &why)) {
      r->problems.push_back(std::string(what) + ": frame at " + hexText(cur) + ": " + why);
      return;
    }
    // before stays as it was, so the frame after the skipped one may still link back to it. With a
    // chain A, B, C and B being deleted, C is reached with before at A while its back link says B,
    // which the back link test below accepts. If the skipped frame is the last, the walk is
    // complete here.
    if (cur == skip && !freeChain) {
      if (cur == last) return;
      cur = fh.iNext;
      continue;
    }
    if (freeChain && fh.iType != kSqFrameFree)
      r->problems.push_back(std::string(what) + ": frame at " + hexText(cur) + " has type " + num(fh.iType) + ", not free");
    if (!freeChain) {
      std::string bad = fh.messageDamage();
      if (!bad.empty())
        (fh.iType == kSqFrameUpdate && lockedElsewhere ? r->notes : r->problems)
            .push_back(std::string(what) + ": frame at " + hexText(cur) + ": " + bad);
    }
    if (fh.iPrev != before && !(skip != 0 && fh.iPrev == skip)) {
      if (before == 0)
        r->notes.push_back(std::string(what) + ": the first frame at " + hexText(cur) + " keeps a stale back link");
      else
        r->problems.push_back(std::string(what) + ": frame at " + hexText(cur) + " links back to " + hexText(fh.iPrev) +
                              " instead of " + hexText(before));
    }
    // A frame with a damaged message or a wrong back link still counts, so that positions in
    // frames stay in step with the index records compared with them later.
    frames->push_back(cur);
    spans->push_back({cur, uint64_t(kSqFrameHeaderSize) + fh.iFrameLength});
    // The base header's last frame ends the walk, whatever its own forward link says.
    if (cur == last) {
      if (fh.iNext != 0)
        r->notes.push_back(std::string(what) + ": the last frame at " + hexText(cur) + " keeps a stale link to " +
                           hexText(fh.iNext) + " (an interrupted write)");
      return;
    }
    before = cur;
    cur = fh.iNext;
  }
  // A first offset of 0 is an empty chain. Otherwise getting here means a link of 0 came before
  // the last frame was reached.
  if (first != 0)
    r->problems.push_back(std::string(what) + ": broken, it ends at the frame at " + hexText(before) +
                          " without reaching the last frame at " + hexText(last));
}

// The base header keeps the mark as a unique id, so it becomes the number of the last message
// whose id is not above it. Ids 3, 5, 9 with a mark of 6 give 2. The count stops at the first
// higher id and so relies on rising ids.
uint32_t markAsNumber(const SqSnapshot& s) {
  uint32_t mark = s.iHdr.iHighWater;
  if (mark == 0) return 0;
  uint32_t n = 0;
  for (size_t i = 0; i < s.iIndex.size() && s.iIndex[i].iUid <= mark; ++i) n = uint32_t(i + 1);
  return n;
}


// The journal's entry a killed writer of ours left, judged as the next
// writer will use it.
struct JournalView {
  uint32_t skip = 0;            // a frame being deleted, stepped over on the chain
  uint32_t rehash = 0xFFFFFFFF;  // an index position whose hash is still to be taken
  bool packPending = false;     // the index belongs to the data file a pack replaced
};

// Changes the snapshot, not the files: for a deletion under way it puts in the index, counts and
// chain ends that finishing it would give, so the checks that follow don't report its half-done
// state as damage.
JournalView judgeJournal(SqSnapshot& s, BaseReport& r) {
  JournalView v;
  SqJournal j;
  if (!readJournalFile(journalPathFor(s.iPaths.iSqd), &j)) return v;
  Env& env = Env::get();
  if (j.iKind == SqJournalKind::kRehash) {
    // Both unique id and frame offset must match; if the message is gone or has moved since, no
    // record is excused from the hash check.
    for (size_t i = 0; i < s.iIndex.size(); ++i)
      if (s.iIndex[i].iUid == j.iUid && s.iIndex[i].iOffset == j.iFrame) v.rehash = uint32_t(i);
    if (v.rehash != 0xFFFFFFFF)
      r.notes.push_back("a header rewrite of message " + num(v.rehash + 1) +
                        " was interrupted; the next change to the base takes its index hash again");
    return v;
  }
  if (j.iKind == SqJournalKind::kPack) {
    FileId d, i;
    // The file under the data name is already the new one while the file under the index name is
    // still the old one, which is the state between the two renames. With any other pairing the
    // entry is treated as leftovers.
    if (env.fileId(s.iPaths.iSqd, &d) && env.fileId(s.iPaths.iSqi, &i) && d == j.iNewSqd && i == j.iOldSqi) {
      v.packPending = true;
      r.problems.push_back("a pack was interrupted between its renames: the data file is the packed one, the index "
                           "still the old one; the next writing open puts the packed index in (other programs must "
                           "not open the base until then)");
    } else {
      r.notes.push_back("an interrupted pack left its notes; the next writing open removes them and its leftovers");
    }
    return v;
  }
  SqDeleteStage stage = deleteStage(j, s.iHdr.iRaw);
  std::vector<SqIndexRec> tail;
  // A deletion that has only begun is believed only if the index still has as many records as the
  // base header counts and the records behind the deleted one can be recovered. The size test
  // comes first because it guards the access to the record at iPos - 1.
  if (stage == SqDeleteStage::kBegun &&
      !(s.iIndex.size() >= j.iPos && s.iIndex.size() == s.iHdr.iCount &&
        recoverTail(*s.iSqi, *s.iSqd, s.iHdr.iEnd, j.iPos ? s.iIndex[j.iPos - 1].iUid : 0, j.iPos, j.iOldCount,
                    j.iFrame, &tail)))
    stage = SqDeleteStage::kStale;
  if (stage == SqDeleteStage::kStale) {
    r.notes.push_back("the notes of an interrupted deletion (unique id " + num(j.iUid) +
                      ") no longer match the base, which another program changed since; the next writer repairs "
                      "what the base shows");
    return v;
  }
  r.notes.push_back("the deletion of unique id " + num(j.iUid) +
                    " was interrupted; the next change to the base finishes it");
  v.skip = j.iFrame;
  if (stage == SqDeleteStage::kBegun) {
    // The first iPos records are kept and the recovered ones follow: with iPos 2, records 0 and 1
    // stay and the tail starts at position 2.
    s.iIndex.resize(j.iPos);
    s.iIndex.insert(s.iIndex.end(), tail.begin(), tail.end());
    SqBaseHeader counted = countedHeader(j);
    s.iHdr.iCount = s.iHdr.iHighest = counted.iCount;
    s.iHdr.iFirst = counted.iFirst;
    s.iHdr.iLast = counted.iLast;
  }
  return v;
}

}  // namespace

// The returned status only says whether the base could be read; everything found wrong in it goes
// into report, which must not be null.
Status checkSquishBase(const std::string& path, BaseReport* report) {
  SqSnapshot s;
  Status opened = openSnapshot(path, false, &s);
  if (!opened) return opened;
  BaseReport& r = *report;
  // A shared lock keeps writers out while we look; when another program
  // holds the lock, a change may be half done and its traces are notes.
  bool busy = !s.iSqd->lock(0, 1, false, false);
  if (!busy) {
    // The first snapshot was read before the lock was held, so a writer may have changed the base
    // in between. It is read again under the lock.
    Status again = readSnapshot(path, &s);
    if (!again) return again;
  }
  if (busy) r.notes.push_back("the base is locked by another program; a change may be in progress");
  // For mismatches that another program's change in progress can explain, such as counts that
  // differ for a moment: notes while the base is locked elsewhere, problems otherwise.
  auto fault = [&](const std::string& text) { (busy ? r.notes : r.problems).push_back(text); };
  JournalView v = judgeJournal(s, r);
  const SqBaseHeader& h = s.iHdr;
  for (const std::string& file : {newPathFor(s.iPaths.iSqd), newPathFor(s.iPaths.iSqi)})
    if (Env::get().exists(file)) r.notes.push_back(file + ": left by an interrupted pack; the next pack replaces it");
  for (const std::string& file : {oldPathFor(s.iPaths.iSqd), oldPathFor(s.iPaths.iSqi)})
    if (Env::get().exists(file)) r.notes.push_back(file + ": the old file of a pack");

  std::vector<uint32_t> chain, freeFrames;
  std::vector<Span> spans;
  // Both walks add to the same spans, so the sweep at the end also finds a message frame that
  // overlaps a free one.
  walkChain(*s.iSqd, h, false, v.skip, busy, &chain, &spans, &r);
  if (h.halfFreeChain())
    r.notes.push_back("only one end of the free chain is set; the next writer drops the chain");
  else
    walkChain(*s.iSqd, h, true, 0, busy, &freeFrames, &spans, &r);
  // The index still describes the replaced data file, so comparing its records with these frames
  // would report damage that isn't there. Only the chain length is held against the count.
  if (v.packPending) {
    if (chain.size() != h.iCount)
      r.problems.push_back("the message chain holds " + num(chain.size()) + " frames, the base header counts " +
                           num(h.iCount) + " messages");
    if (!busy) s.iSqd->unlock(0, 1);
    return Status::ok();
  }

  if (s.iIndex.size() < h.iCount)
    fault("the index holds " + num(s.iIndex.size()) + " records for " + num(h.iCount) + " messages");
  uint32_t prevUid = 0;
  // unframed counts the records without a frame offset whose frame isn't found on the chain
  // either.
  size_t at = 0, unframed = 0;  // the position on the message chain
  for (size_t i = 0; i < s.iIndex.size(); ++i) {
    const SqIndexRec& rec = s.iIndex[i];
    std::string msg = "message " + num(i + 1) + ": ";
    if (rec.iUid == 0 || rec.iUid == 0xFFFFFFFF) {
      r.problems.push_back(msg + "invalid unique id " + hexText(rec.iUid));
    } else {
      if (rec.iUid <= prevUid) r.problems.push_back(msg + "unique id " + num(rec.iUid) + " not above the one before");
      if (rec.iUid >= h.iNextUid)
        r.problems.push_back(msg + "unique id " + num(rec.iUid) + " not below the next unique id " + num(h.iNextUid));
      // Only valid ids move this on, so one bad record doesn't make its successors look out of
      // order: after 4, 0xFFFFFFFF, 5 only the second is reported.
      prevUid = rec.iUid;
    }
    if (rec.iOffset == 0) {
      // A record reserved by a writer that has not yet written its frame
      // offset; its frame may already be on the chain.
      uint8_t raw[kMsgHeaderSize];
      MsgHeader mh;
      // If the next frame on the chain carries this record's unique id, it is this message's frame
      // and its position is used up. Otherwise the position stays for the next record. The header
      // is decoded only after it was read in full.
      if (at < chain.size() &&
          s.iSqd->readAt(uint64_t(chain[at]) + kSqFrameHeaderSize, raw, sizeof raw) == long(sizeof raw) &&
          (mh.decode(raw), (mh.iAttr & kAttrUidValid) && mh.iUmsgId == rec.iUid))
        ++at;
      else
        ++unframed;
      bool validUid = rec.iUid != 0 && rec.iUid != 0xFFFFFFFF;
      if (validUid && i + 1 == h.iCount)
        r.notes.push_back(msg + "reserved by a writer that has not finished it yet (or was killed)");
      else if (validUid)
        r.notes.push_back(msg + "the index record has no frame: its writer never finished it (pack drops it)");
      else
        fault(msg + "the index record has no frame");
      continue;
    }
    // The position is used up even when the record turns out bad below, so one fault doesn't shift
    // the comparison for all later messages.
    size_t pos = at++;
    if (rec.iOffset >= h.iEnd) {
      r.problems.push_back(msg + "the index record points to " + hexText(rec.iOffset) + ", past the end offset " +
                           hexText(h.iEnd));
      continue;
    }
    if (pos < chain.size() && chain[pos] != rec.iOffset)
      r.problems.push_back(msg + "the index points to the frame at " + hexText(rec.iOffset) +
                           ", the message chain has " + hexText(chain[pos]) + " there");
    SqFrameHeader fh;
    std::string why;
    // The message is examined only if the frame header was sound, so why keeps the first reason
    // found.
    if (!readFrame(*s.iSqd, rec.iOffset, h.iEnd, &fh, &why) || !(why = fh.messageDamage()).empty()) {
      if (fh.iType == kSqFrameUpdate && busy)
        r.notes.push_back(msg + "the frame at " + hexText(rec.iOffset) + " is being replaced by another program");
      else
        r.problems.push_back(msg + "the frame at " + hexText(rec.iOffset) + ": " + why);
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
    if (rec.iHash != hash && i != v.rehash) {
      // The top bit of the hash holds the received state. A stored 0x12345678 against a computed
      // 0x92345678 for a received message is therefore only a note; any other difference is a
      // problem.
      if (rec.iHash == (hash & 0x7FFFFFFFu) && received)
        r.notes.push_back(msg + "the index hash lacks the received bit (an older writer)");
      else
        r.problems.push_back(msg + "index hash " + hexText(rec.iHash) + " does not match the addressee (" + hexText(hash) + ")");
    }
    if ((mh.iAttr & kAttrUidValid) && mh.iUmsgId != rec.iUid)
      r.problems.push_back(msg + "the header's unique id " + num(mh.iUmsgId) + " differs from the index (" +
                           num(rec.iUid) + ")");
  }
  // Records without a frame are added back: nine frames on the chain and one reserved record agree
  // with a count of ten.
  if (chain.size() + unframed != h.iCount)
    fault("the message chain holds " + num(chain.size()) + " frames, the base header counts " + num(h.iCount) +
          " messages");
  if (h.iHighWater != 0 && h.iHighWater >= h.iNextUid)
    r.problems.push_back("the high-water mark " + num(h.iHighWater) + " is not below the next unique id " +
                         num(h.iNextUid));

  // In offset order a single pass is enough, with end as the furthest byte covered so far. With
  // end at 1000, a frame at 1200 leaves a gap of 200 bytes, and one at 900 overlaps.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.iOffset < b.iOffset; });
  uint64_t end = kSqBaseHeaderSize, gapBytes = 0, gaps = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].iOffset < end) {
      if (i > 0)
        r.problems.push_back("the frames at " + hexText(spans[i - 1].iOffset) + " and " + hexText(spans[i].iOffset) +
                             " overlap");
    } else if (spans[i].iOffset > end) {
      gapBytes += spans[i].iOffset - end;
      ++gaps;
    }
    // The maximum matters when a frame lies inside a longer one: after a frame covering 1000 to
    // 1500, one covering 1100 to 1200 must not pull end back and make a false gap.
    end = std::max<uint64_t>(end, spans[i].iOffset + spans[i].iLength);
  }
  if (end < h.iEnd) {
    gapBytes += h.iEnd - end;
    ++gaps;
  }
  if (gapBytes > 0)
    r.notes.push_back(num(gapBytes) + " bytes in " + num(gaps) + " places are reached by neither chain (pack reclaims them)");
  if (s.iSqdSize > h.iEnd)
    r.notes.push_back(num(s.iSqdSize - h.iEnd) + " bytes past the end offset (the next message takes them)");
  if (!busy) s.iSqd->unlock(0, 1);
  return Status::ok();
}

// Takes no lock of its own, so the figures are those of the moment the snapshot was read.
Status squishInfo(const std::string& path, SquishInfo* info) {
  SqSnapshot s;
  Status opened = openSnapshot(path, false, &s);
  if (!opened) return opened;
  info->numMessages = s.iHdr.iCount;
  info->highestMessage = s.iHdr.iHighest;
  info->nextUid = s.iHdr.iNextUid;
  info->highWater = markAsNumber(s);
  SqJournal j;
  FileId d, i;
  Env& env = Env::get();
  info->unfinishedPack = readJournalFile(journalPathFor(s.iPaths.iSqd), &j) && j.iKind == SqJournalKind::kPack &&
                         env.fileId(s.iPaths.iSqd, &d) && env.fileId(s.iPaths.iSqi, &i) && d == j.iNewSqd &&
                         i == j.iOldSqi;
  info->freeFrames = 0;
  info->freeBytes = 0;
  std::set<uint32_t> seen;
  // The walk stops quietly at a repeated, damaged or non-free frame, and the figures then cover
  // the frames counted up to there.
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

}  // namespace qv
