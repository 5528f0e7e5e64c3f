// Packing a Squish base: a copy without free space, put in place so that
// BASE.sqd and BASE.sqi exist at every instant.
//
// The message chain is what holds the messages: every frame it reaches is
// kept, with the index built again from it, and so is every message the
// index still reaches beyond a break in the chain. What cannot be kept is
// reported, and the old files then stay as .bak.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "msgbase/squish.h"
#include "msgbase/squishbase.h"
#include "msgbase/squishnames.h"

namespace qv {

namespace {

struct Keep {
  uint32_t iOffset = 0, iLength = 0, iCtrl = 0, iUid = 0;
};

// Every message the chain and the index reach, in unique-id order. False
// (with *why) when their unique ids cannot be put in order: a pack never
// guesses at them.
bool collect(SquishBase& b, std::vector<Keep>* keep, BaseReport& report, std::string* why) {
  std::map<uint32_t, const SqIndexRec*> named;
  for (uint32_t i = 0; i < b.count(); ++i)
    if (b.iIndex[i].iOffset != 0) named[b.iIndex[i].iOffset] = &b.iIndex[i];
  auto lost = [&](const std::string& s) { report.problems.push_back(s); };
  auto note = [&](const std::string& s) { report.notes.push_back(s); };
  auto candidate = [&](uint32_t off, Keep* k) {
    SqFrameHeader fh;
    MsgHeader mh;
    if (!b.readFrameHeader(off, &fh) || fh.iMsgLength > fh.iFrameLength || fh.iMsgLength < kMsgHeaderSize ||
        fh.iCtrlLength > fh.iMsgLength - kMsgHeaderSize || (fh.iType != kSqFrameNormal && fh.iType != kSqFrameUpdate))
      return false;
    uint8_t raw[kMsgHeaderSize];
    if (b.iSqd->readAt(uint64_t(off) + kSqFrameHeaderSize, raw, sizeof raw) != long(sizeof raw)) return false;
    mh.decode(raw);
    k->iOffset = off;
    k->iLength = fh.iMsgLength;
    k->iCtrl = fh.iCtrlLength;
    auto it = named.find(off);
    k->iUid = it != named.end() ? it->second->iUid : (mh.iAttr & kAttrUidValid) ? mh.iUmsgId : 0;
    return true;
  };

  std::vector<Keep> chained;
  std::set<uint32_t> seen, onChain, keptUids;
  for (uint32_t cur = b.iHdr.iFirst; cur != 0;) {
    if (!seen.insert(cur).second) {
      note("the message chain loops back to the frame at " + hexText(cur) + "; the index is followed beyond it");
      break;
    }
    Keep k;
    SqFrameHeader fh;
    if (!b.readFrameHeader(cur, &fh)) {
      note("the message chain breaks at the frame at " + hexText(cur) + "; the index is followed beyond it");
      break;
    }
    onChain.insert(cur);
    if (candidate(cur, &k)) {
      chained.push_back(k);
      if (k.iUid != 0) keptUids.insert(k.iUid);
    } else {
      lost("the frame at " + hexText(cur) + " on the message chain holds no readable message; not kept");
    }
    if (cur == b.iHdr.iLast) break;
    cur = fh.iNext;
  }
  // Messages the index reaches and the chain does not, by unique id.
  for (uint32_t i = 0; i < b.count(); ++i) {
    const SqIndexRec& r = b.iIndex[i];
    if (r.iOffset == 0 || onChain.count(r.iOffset) || keptUids.count(r.iUid)) continue;
    Keep k;
    if (!candidate(r.iOffset, &k)) {
      lost("message " + std::to_string(i + 1) + " (unique id " + std::to_string(r.iUid) + "): the frame at " +
           hexText(r.iOffset) + " is damaged; not kept");
      continue;
    }
    auto at = std::find_if(chained.begin(), chained.end(), [&](const Keep& c) { return c.iUid != 0 && c.iUid > k.iUid; });
    chained.insert(at, k);
    keptUids.insert(k.iUid);
  }
  // A frame without a unique id takes the next one free after the message
  // before it, when there is room below the message after it.
  uint32_t prev = 0;
  for (size_t i = 0; i < chained.size(); ++i) {
    Keep& k = chained[i];
    if (k.iUid == 0) {
      uint32_t next = 0xFFFFFFFF;
      for (size_t n = i + 1; n < chained.size(); ++n)
        if (chained[n].iUid != 0) {
          next = chained[n].iUid;
          break;
        }
      if (uint64_t(prev) + 1 >= next) {
        *why = "the frame at " + hexText(k.iOffset) + " has no unique id and no room for one between its neighbours";
        return false;
      }
      k.iUid = prev + 1;
    }
    if (k.iUid <= prev) {
      *why = "the frame at " + hexText(k.iOffset) + " (unique id " + std::to_string(k.iUid) +
             ") is out of order or claims the unique id of another message";
      return false;
    }
    prev = k.iUid;
  }
  *keep = std::move(chained);
  return true;
}

}  // namespace

Status packSquishBase(const std::string& path, BaseReport* report) {
  BaseReport found;
  Status::Code code = Status::Code::kIoError;
  int err = 0;
  auto fail = [&](const std::string& why) {
    if (report) *report = found;
    return Status::error(code, path + ": " + why, err);
  };
  SqPaths paths;
  if (!findSquishFiles(path, &paths)) {
    code = Status::Code::kNotFound;
    return fail("no Squish base (both .sqd and .sqi are needed)");
  }
  SquishBase b;
  Status opened = b.open(path, paths);
  if (!opened) return opened;
  if (b.iReadOnly) return fail("the base cannot be written; not packed");
  // The lock also finishes what a killed writer of ours left.
  if (!b.takeFileLock()) {
    code = Status::Code::kBusy;
    return fail("the base is locked by another program; not packed");
  }
  b.iCallerLocks = 1;
  std::vector<Keep> keep;
  std::string why;
  if (!collect(b, &keep, found, &why)) {
    code = Status::Code::kCorrupt;
    return fail(why + "; not packed");
  }
  bool lostSome = !found.problems.empty();

  Env& env = Env::get();
  const std::string& sqd = b.iPaths.iSqd;
  const std::string& sqi = b.iPaths.iSqi;
  std::string newSqd = newPathFor(sqd), newSqi = newPathFor(sqi), bakSqd = oldPathFor(sqd), bakSqi = oldPathFor(sqi);
  auto d = env.open(newSqd, OpenMode::kTruncate, &err);
  auto x = d ? env.open(newSqi, OpenMode::kTruncate, &err) : nullptr;
  auto cleanup = [&](const std::string& reason) {
    d.reset();
    x.reset();
    env.remove(newSqd);
    env.remove(newSqi);
    return fail(reason);
  };
  if (!d || !x) return cleanup("cannot create the packed files");
  SqBaseHeader nh = b.iHdr;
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
    if (pos + size > 0xFFFFFFFFull) {
      code = Status::Code::kInvalid;
      return cleanup("the packed base would not fit 4 GB");
    }
    buf.assign(size, '\0');
    if (b.iSqd->readAt(k.iOffset, buf.data(), size) != long(size)) return cleanup("cannot read a message");
    SqFrameHeader fh;
    fh.iPrev = prev;
    fh.iNext = i + 1 < keep.size() ? uint32_t(pos + size) : 0;
    fh.iFrameLength = fh.iMsgLength = k.iLength;
    fh.iCtrlLength = k.iCtrl;
    fh.iType = kSqFrameNormal;
    uint8_t* p = reinterpret_cast<uint8_t*>(buf.data());
    fh.encode(p);
    // Every header carries its unique id, so that the chain alone describes
    // the base.
    MsgHeader mh;
    mh.decode(p + kSqFrameHeaderSize);
    mh.iAttr |= kAttrUidValid;
    mh.iUmsgId = k.iUid;
    mh.encode(p + kSqFrameHeaderSize);
    if (!d->writeAt(pos, buf.data(), buf.size())) return cleanup("cannot write the packed data file");
    SqIndexRec rec{uint32_t(pos), k.iUid, headerHash(mh)};
    uint8_t ir[kSqIndexRecSize];
    encodeIndexRec(rec, ir);
    idx.append(reinterpret_cast<const char*>(ir), sizeof ir);
    if (i == 0) nh.iFirst = uint32_t(pos);
    nh.iLast = uint32_t(pos);
    nh.iNextUid = std::max(nh.iNextUid, k.iUid + 1);
    prev = uint32_t(pos);
    pos += size;
  }
  if (keep.empty()) nh.iFirst = nh.iLast = 0;
  nh.iEnd = uint32_t(pos);
  uint8_t raw[kSqBaseHeaderSize];
  nh.encode(raw);
  SqJournal j;
  j.iKind = SqJournalKind::kPack;
  j.iOldSqd = b.iSqdId;
  j.iOldSqi = b.iSqiId;
  if (!d->writeAt(0, raw, sizeof raw) || !x->writeAt(0, idx.data(), idx.size()) || !d->sync() || !x->sync() ||
      !d->fileId(&j.iNewSqd) || !x->fileId(&j.iNewSqi))
    return cleanup("cannot write the packed files");

  // The old files keep a second name, then each new file takes its name in
  // one rename, the data file first: it describes itself, and the index can
  // be built again from its chain. The journal marks the moment between.
  auto unlinkBak = [&] {
    env.remove(bakSqd);
    env.remove(bakSqi);
  };
  unlinkBak();
  if (!env.link(sqd, bakSqd) || !env.link(sqi, bakSqi)) {
    unlinkBak();
    return cleanup("cannot keep the old files as .bak; not packed");
  }
  // Whoever opens the new data file once it has the name waits for us.
  if (!b.writeJournal(j) || !d->lock(0, 1, true, false)) {
    unlinkBak();
    b.clearJournal();
    return cleanup("cannot note the pack; not packed");
  }
  if (!env.rename(newSqd, sqd)) {
    unlinkBak();
    b.clearJournal();
    return cleanup("cannot put the packed data file in place; nothing changed");
  }
  if (!env.rename(newSqi, sqi)) {
    bool back = env.rename(bakSqd, sqd);
    if (back) {
      env.remove(bakSqi);
      b.clearJournal();
    }
    return cleanup(back ? "cannot put the packed index in place; the old base is back"
                        : "cannot put the packed index in place; the next writing open of the base builds it");
  }
  // Our other handles learn of the new files from the journal.
  b.announceFiles(j.iNewSqd, j.iNewSqi);
  b.clearJournal();
  if (!lostSome) unlinkBak();
  else found.notes.push_back("the old files stay as " + bakSqd + " and " + bakSqi);
  if (report) *report = found;
  return Status::ok();
}

}  // namespace qv
