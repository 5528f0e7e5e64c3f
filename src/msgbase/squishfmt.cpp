/*
 * Converts the little-endian records of a Squish base to structs and back, and opens a base for
 * inspection. The decode methods only copy fields; the damage checks judge them afterwards, so a
 * caller runs those before using an offset or length. openSnapshot finds and opens the two files,
 * then hands over to readSnapshot, which checks the base header before loading the index it
 * counts. recoverTail uses the same frame checks to mend an index whose move down was cut short,
 * and lockSqd polls for the data file's lock.
 */
#include "msgbase/squishfmt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "msgbase/squishnames.h"
#include "support/byteorder.h"

namespace qv {

void SqBaseHeader::decode(const uint8_t in[kSqBaseHeaderSize]) {
  std::memcpy(iRaw, in, kSqBaseHeaderSize);
  iHeaderLength = getLe16(in + 0);
  iCount = getLe32(in + 4);
  iHighest = getLe32(in + 8);
  iSkip = getLe32(in + 12);
  iHighWater = getLe32(in + 16);
  iNextUid = getLe32(in + 20);
  iFirst = getLe32(in + 104);
  iLast = getLe32(in + 108);
  iFirstFree = getLe32(in + 112);
  iLastFree = getLe32(in + 116);
  iEnd = getLe32(in + 120);
  iMaxMsgs = getLe32(in + 124);
  iKeepDays = getLe16(in + 128);
  iFrameHeaderSize = getLe16(in + 130);
}

void SqBaseHeader::encode(uint8_t out[kSqBaseHeaderSize]) const {
  // The raw copy goes first, so bytes with no field of their own survive; the fields are then laid
  // over it.
  std::memcpy(out, iRaw, kSqBaseHeaderSize);
  putLe16(out + 0, iHeaderLength);
  putLe32(out + 4, iCount);
  putLe32(out + 8, iHighest);
  putLe32(out + 12, iSkip);
  putLe32(out + 16, iHighWater);
  putLe32(out + 20, iNextUid);
  std::memset(out + kSqBaseNameAt, 0, kSqBaseNameSize);
  putLe32(out + 104, iFirst);
  putLe32(out + 108, iLast);
  putLe32(out + 112, iFirstFree);
  putLe32(out + 116, iLastFree);
  putLe32(out + 120, iEnd);
  putLe32(out + 124, iMaxMsgs);
  putLe16(out + 128, iKeepDays);
  putLe16(out + 130, iFrameHeaderSize);
}

std::string SqBaseHeader::damage(uint64_t sqdSize) const {
  if (iHeaderLength < kSqBaseHeaderSize || iHeaderLength >= 1024) return "bad base header length " + std::to_string(iHeaderLength);
  if (iFrameHeaderSize != kSqFrameHeaderSize) return "frame header size " + std::to_string(iFrameHeaderSize) + " is not 28";
  if (iCount != iHighest) return "message count " + std::to_string(iCount) + " differs from highest message " + std::to_string(iHighest);
  // Widened to 64 bits, as adding 1 to a next unique id of 0xFFFFFFFF would wrap to 0.
  if (uint64_t(iCount) > uint64_t(iNextUid) + 1) return "message count " + std::to_string(iCount) + " above the next unique id " + std::to_string(iNextUid);
  if (iEnd < kSqBaseHeaderSize) return "end offset " + std::to_string(iEnd) + " inside the base header";
  if (iEnd > sqdSize) return "end offset " + std::to_string(iEnd) + " past the end of the file (" + std::to_string(sqdSize) + " bytes)";
  const uint32_t offs[] = {iFirst, iLast, iFirstFree, iLastFree};
  const char* names[] = {"first frame", "last frame", "first free frame", "last free frame"};
  for (int i = 0; i < 4; ++i) {
    // Zero means the chain end is not set. The loop relies on iEnd having been checked above, and
    // tests only where a frame starts; SqFrameHeader::damage tests whether it fits.
    if (offs[i] == 0) continue;
    if (offs[i] < kSqBaseHeaderSize || offs[i] >= iEnd)
      return std::string(names[i]) + " offset " + std::to_string(offs[i]) + " outside the frames";
  }
  if ((iFirst == 0) != (iLast == 0)) return "only one end of the message chain is set";
  if (iCount == 0 && iFirst != 0) return "an empty base with a message chain";
  if (iCount != 0 && iFirst == 0) return "messages counted but no message chain";
  return "";
}

void SqFrameHeader::decode(const uint8_t in[kSqFrameHeaderSize]) {
  iSig = getLe32(in + 0);
  iNext = getLe32(in + kNextAt);
  iPrev = getLe32(in + kPrevAt);
  iFrameLength = getLe32(in + 12);
  iMsgLength = getLe32(in + 16);
  iCtrlLength = getLe32(in + 20);
  iType = getLe16(in + 24);
  iReserved = getLe16(in + 26);
}

void SqFrameHeader::encode(uint8_t out[kSqFrameHeaderSize]) const {
  putLe32(out + 0, iSig);
  putLe32(out + kNextAt, iNext);
  putLe32(out + kPrevAt, iPrev);
  putLe32(out + 12, iFrameLength);
  putLe32(out + 16, iMsgLength);
  putLe32(out + 20, iCtrlLength);
  putLe16(out + 24, iType);
  putLe16(out + 26, iReserved);
}

std::string SqFrameHeader::damage(uint32_t offset, uint32_t end) const {
  // The sum is taken in 64 bits: in 32, offset 0xFFFFFFF0 plus 28 would wrap to 12 and pass.
  if (offset < kSqBaseHeaderSize || uint64_t(offset) + kSqFrameHeaderSize > end) return "offset outside the frames";
  if (iSig != kSqFrameSig) return "bad frame signature";
  if (uint64_t(offset) + kSqFrameHeaderSize + iFrameLength > end) return "frame runs past the end offset";
  return "";
}

std::string SqFrameHeader::messageDamage() const {
  if (iType == kSqFrameUpdate) return "frame busy (being replaced)";
  if (iType != kSqFrameNormal) return "frame type " + std::to_string(iType) + " is not a message";
  if (iMsgLength > iFrameLength) return "message length above frame length";
  // Must come before the control check, whose unsigned subtraction would wrap for a shorter
  // message. A length of 300 leaves 62 bytes for control data.
  if (iMsgLength < 238) return "message length below the header size";
  if (iCtrlLength > iMsgLength - 238) return "control length too large";
  return "";
}

// The input must hold records * 12 bytes. Former contents of out are replaced, and zero records
// leave it empty.
void decodeIndex(const uint8_t* in, size_t records, std::vector<SqIndexRec>* out) {
  out->resize(records);
  for (size_t i = 0; i < records; ++i) {
    const uint8_t* rec = in + i * kSqIndexRecSize;
    (*out)[i].iOffset = getLe32(rec);
    (*out)[i].iUid = getLe32(rec + 4);
    (*out)[i].iHash = getLe32(rec + 8);
  }
}

void encodeIndexRec(const SqIndexRec& rec, uint8_t out[kSqIndexRecSize]) {
  putLe32(out, rec.iOffset);
  putLe32(out + 4, rec.iUid);
  putLe32(out + 8, rec.iHash);
}

std::string hexText(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// Only ASCII capitals are folded; other bytes count as unsigned values. "Ab" gives 97, then 97 *
// 16 + 98 = 1650.
uint32_t squishHash(const char* name, size_t n, bool received) {
  uint32_t h = 0;
  for (size_t i = 0; i < n && name[i] != 0; ++i) {
    uint32_t c = uint8_t(name[i]);
    if (c >= 'A' && c <= 'Z') c += 32;
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) {
      // Folds the top four bits into bits 4 to 7 before the next shift pushes them out: 0x50000001
      // becomes 0x50000051.
      h |= g >> 24;
      h |= g;
    }
  }
  // Bit 31 is cleared so that it carries nothing but the received flag.
  h &= 0x7FFFFFFFu;
  if (received) h |= 0x80000000u;
  return h;
}

bool findSquishFiles(const std::string& base, SqPaths* paths) {
  Env& env = Env::get();
  auto pick = [&](std::string (*pathOf)(const std::string&, bool), std::string* out) {
    for (bool upper : {false, true}) {
      std::string path = pathOf(base, upper);
      if (env.isFile(path)) {
        *out = std::move(path);
        return true;
      }
    }
    return false;
  };
  // Both searches run before the results are joined, so a path that exists is filled in even when
  // its partner is missing. The two files may differ in case.
  bool d = pick(sqdPathOf, &paths->iSqd);
  bool i = pick(sqiPathOf, &paths->iSqi);
  return d && i;
}

Status openSnapshot(const std::string& base, bool forWrite, SqSnapshot* snap) {
  if (!findSquishFiles(base, &snap->iPaths))
    return Status::error(Status::Code::kNotFound, base + ": no Squish base (both .sqd and .sqi are needed)");
  Env& env = Env::get();
  OpenMode mode = forWrite ? OpenMode::kReadWrite : OpenMode::kRead;
  int err = 0;
  snap->iSqd = env.open(snap->iPaths.iSqd, mode, &err);
  if (!snap->iSqd) return Status::error(Status::Code::kIoError, base + ": " + snap->iPaths.iSqd + ": cannot open", err);
  snap->iSqi = env.open(snap->iPaths.iSqi, mode, &err);
  if (!snap->iSqi) return Status::error(Status::Code::kIoError, base + ": " + snap->iPaths.iSqi + ": cannot open", err);
  return readSnapshot(base, snap);
}

// Both files must be open already. The sizes are taken afresh on each call, since the files may
// have changed since the last one. After a failure the snapshot may be partly updated.
Status readSnapshot(const std::string& base, SqSnapshot* snap) {
  auto fail = [&](Status::Code code, const std::string& why) { return Status::error(code, base + ": " + why); };
  int64_t dsz = snap->iSqd->size(), isz = snap->iSqi->size();
  if (dsz < 0 || isz < 0) return fail(Status::Code::kIoError, "cannot read the file sizes");
  snap->iSqdSize = uint64_t(dsz);
  snap->iSqiSize = uint64_t(isz);
  uint8_t raw[kSqBaseHeaderSize];
  if (snap->iSqd->readAt(0, raw, sizeof raw) != long(sizeof raw))
    return fail(Status::Code::kCorrupt, "damaged base header (file too short)");
  snap->iHdr.decode(raw);
  std::string why = snap->iHdr.damage(snap->iSqdSize);
  if (!why.empty()) return fail(Status::Code::kCorrupt, "damaged base header: " + why);
  // Bounded by the file as well as the count: with 10 messages counted and 100 bytes of index, 8
  // whole records are read. Records beyond the count are ignored.
  size_t records = size_t(std::min<uint64_t>(snap->iHdr.iCount, snap->iSqiSize / kSqIndexRecSize));
  std::vector<uint8_t> buf(records * kSqIndexRecSize);
  if (records > 0 && snap->iSqi->readAt(0, buf.data(), buf.size()) != long(buf.size()))
    return fail(Status::Code::kIoError, "cannot read the index");
  decodeIndex(buf.data(), records, &snap->iIndex);
  return Status::ok();
}

// Example: uids 5, 6, 7, 8 lose 6 at pos 1, and the move stops after one record, leaving 5, 7, 7,
// 8. From pos on, the first 7 rises above prevUid 5 and stays, the second does not rise and goes,
// and 8 stays, so tail holds 7, 8.
bool recoverTail(File& sqi, File& sqd, uint32_t end, uint32_t prevUid, uint32_t pos, uint32_t oldCount,
                 uint32_t frame, std::vector<SqIndexRec>* tail) {
  // Keeps the unsigned subtraction below from wrapping.
  if (pos >= oldCount) return false;
  size_t n = oldCount - pos;
  std::vector<uint8_t> raw(n * kSqIndexRecSize);
  if (sqi.readAt(uint64_t(pos) * kSqIndexRecSize, raw.data(), raw.size()) != long(raw.size())) return false;
  std::vector<SqIndexRec> disk;
  decodeIndex(raw.data(), n, &disk);
  // The move down stopped anywhere, even inside a record: the deleted
  // record is still there, or one record is doubled or torn. Exactly one
  // record goes: the first that is the deleted one, does not rise, or does
  // not match its frame. Hashes are taken from the frames again.
  tail->clear();
  bool dropped = false;
  for (const SqIndexRec& rec : disk) {
    SqIndexRec r = rec;
    bool matches = false;
    uint8_t buf[kSqFrameHeaderSize + 238];
    if (rec.iOffset != 0 && sqd.readAt(rec.iOffset, buf, sizeof buf) == long(sizeof buf)) {
      SqFrameHeader fh;
      fh.decode(buf);
      const uint8_t* h = buf + kSqFrameHeaderSize;
      uint32_t attr = getLe32(h);
      // The unique id in the message header is compared only when attribute bit 0x00020000 is set;
      // without it a sound frame is enough.
      if (fh.damage(rec.iOffset, end).empty() && fh.messageDamage().empty() &&
          (!(attr & 0x00020000u) || getLe32(h + 214) == rec.iUid)) {
        matches = true;
        r.iHash = squishHash(reinterpret_cast<const char*>(h + 40), 36, (attr & 0x0004u) != 0);
      }
    }
    uint32_t before = tail->empty() ? prevUid : tail->back().iUid;
    // Rising is judged against the last record kept. After the one drop, later records are kept
    // unjudged, and those without a match keep their old hash.
    if (!dropped && (rec.iOffset == frame || rec.iUid <= before || !matches)) {
      dropped = true;
      continue;
    }
    tail->push_back(r);
  }
  // When nothing was dropped, tail still holds every record read, so the result must be looked at
  // first.
  return dropped;
}

// Sleeps 1, 2, then 4 ms at a time, so the total may pass waitMs by up to 3: a limit of 10 gives 1
// + 2 + 4 + 4 = 11. The lock is tried at least once, even with waitMs 0, and once more after the
// last sleep.
bool lockSqd(File& sqd, unsigned waitMs, bool* waited, unsigned* slept) {
  unsigned total = 0;
  unsigned step = 1;
  bool got = false;
  if (waited) *waited = false;
  // The steps stay short: a lock is often free only for a moment between
  // two runs of another program (a packer run again and again).
  while (!(got = sqd.lock(0, 1, true, false)) && total < waitMs) {
    if (waited) *waited = true;
    Env::get().sleepMs(step);
    total += step;
    if (step < 4) step *= 2;
  }
  // Covers waitMs 0, where the loop body never runs to set the flag.
  if (!got && waited) *waited = true;
  // Adds to the caller's value, which must therefore be set beforehand; it counts the sleeps asked
  // for, not measured time.
  if (slept) *slept += total;
  return got;
}

}  // namespace qv
