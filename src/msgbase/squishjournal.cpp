// The journal of a Squish base as it lies on disk, and how far a change in
// it came.
#include "msgbase/squishjournal.h"

#include <cstring>

#include "support/byteorder.h"
#include "support/crc32.h"

namespace qv {

namespace {

// "QVSJ", a version, the kind, six words, the base header, four file ids,
// and a checksum of all that: an entry torn by a kill reads as none.
constexpr uint8_t kMagic[4] = {'Q', 'V', 'S', 'J'};
constexpr uint16_t kVersion = 1;
// The ids start at 8 + 24 + 256 = 288 and the entry takes 288 + 64 + 4 = 356 bytes, which keeps it
// clear of the pack files record at kSqFilesAt.
constexpr size_t kIdsAt = 8 + 6 * 4 + kSqBaseHeaderSize;
constexpr size_t kEntrySize = kIdsAt + 4 * 16 + 4;

// A file id: the device, then the inode, each as two 32-bit halves.
void putId(uint8_t* out, const FileId& id) {
  putLe32(out, uint32_t(id.device));
  putLe32(out + 4, uint32_t(id.device >> 32));
  putLe32(out + 8, uint32_t(id.inode));
  putLe32(out + 12, uint32_t(id.inode >> 32));
}

FileId getId(const uint8_t* in) {
  FileId id;
  // Each half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  id.device = uint64_t(getLe32(in)) | uint64_t(getLe32(in + 4)) << 32;
  id.inode = uint64_t(getLe32(in + 8)) | uint64_t(getLe32(in + 12)) << 32;
  return id;
}

// The base header byte for byte but for its base-name field, which writers
// fill as they like.
bool sameHeader(const uint8_t* a, const uint8_t* b) {
  // Bytes 0 to 23 and 104 to 255 are compared. encode writes the name as zeros, so comparing it
  // too would make a rebuilt header differ from one on disk that has a name.
  constexpr uint32_t kNameEnd = kSqBaseNameAt + kSqBaseNameSize;
  return std::memcmp(a, b, kSqBaseNameAt) == 0 &&
         std::memcmp(a + kNameEnd, b + kNameEnd, kSqBaseHeaderSize - kNameEnd) == 0;
}

}  // namespace

std::string encodeJournal(const SqJournal& j) {
  uint8_t out[kEntrySize] = {};
  std::memcpy(out, kMagic, 4);
  putLe16(out + 4, kVersion);
  putLe16(out + 6, uint16_t(j.iKind));
  // The order of these words is the disk layout and must match the list in decodeJournal.
  const uint32_t words[6] = {j.iUid, j.iFrame, j.iPos, j.iPrev, j.iNext, j.iOldCount};
  for (int i = 0; i < 6; ++i) putLe32(out + 8 + 4 * i, words[i]);
  std::memcpy(out + 32, j.iHeader, kSqBaseHeaderSize);
  putId(out + kIdsAt, j.iOldSqd);
  putId(out + kIdsAt + 16, j.iOldSqi);
  putId(out + kIdsAt + 32, j.iNewSqd);
  putId(out + kIdsAt + 48, j.iNewSqi);
  // Comes last, since it covers all the bytes before it.
  putLe32(out + kEntrySize - 4, crc32Bytes(out, kEntrySize - 4));
  return std::string(reinterpret_cast<const char*>(out), kEntrySize);
}

// Bytes past the entry are ignored, and *j is left untouched unless every check passes.
bool decodeJournal(std::string_view bytes, SqJournal* j) {
  if (bytes.size() < kEntrySize) return false;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(bytes.data());
  if (std::memcmp(in, kMagic, 4) != 0 || getLe16(in + 4) != kVersion ||
      getLe32(in + kEntrySize - 4) != crc32Bytes(in, kEntrySize - 4))
    return false;
  uint16_t kind = getLe16(in + 6);
  // Limits the cast below to a named kind; kNone is refused, as it describes no change.
  if (kind < 1 || kind > 3) return false;
  *j = SqJournal();
  j->iKind = SqJournalKind(kind);
  uint32_t* words[6] = {&j->iUid, &j->iFrame, &j->iPos, &j->iPrev, &j->iNext, &j->iOldCount};
  for (int i = 0; i < 6; ++i) *words[i] = getLe32(in + 8 + 4 * i);
  std::memcpy(j->iHeader, in + 32, kSqBaseHeaderSize);
  j->iOldSqd = getId(in + kIdsAt);
  j->iOldSqi = getId(in + kIdsAt + 16);
  j->iNewSqd = getId(in + kIdsAt + 32);
  j->iNewSqi = getId(in + kIdsAt + 48);
  return true;
}

std::string encodeFiles(const SqFiles& f) {
  // Four bytes of mark, two ids of 16 bytes and the checksum at 36 make 40 bytes.
  uint8_t out[4 + 32 + 4] = {'Q', 'V', 'S', 'F'};
  putId(out + 4, f.iSqd);
  putId(out + 20, f.iSqi);
  putLe32(out + 36, crc32Bytes(out, 36));
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

bool decodeFiles(std::string_view bytes, SqFiles* f) {
  if (bytes.size() < 40) return false;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(bytes.data());
  if (std::memcmp(in, "QVSF", 4) != 0 || getLe32(in + 36) != crc32Bytes(in, 36)) return false;
  f->iSqd = getId(in + 4);
  f->iSqi = getId(in + 20);
  return true;
}

bool readJournalFile(const std::string& path, SqJournal* j) {
  auto f = Env::get().open(path, OpenMode::kRead);
  if (!f) return false;
  std::string bytes(kEntrySize, '\0');
  // A file shorter than one full entry counts as having none.
  if (f->readAt(0, bytes.data(), bytes.size()) != long(bytes.size())) return false;
  return decodeJournal(bytes, j);
}

// iOldCount must be at least 1, or the count wraps; deleteStage checks this first. If the frame
// was the first, its next neighbour takes over, and if the last, its previous one. A sole message
// with both links 0 leaves both ends 0.
SqBaseHeader countedHeader(const SqJournal& j) {
  SqBaseHeader h;
  h.decode(j.iHeader);
  h.iCount = h.iHighest = j.iOldCount - 1;
  if (j.iFrame != 0 && h.iFirst == j.iFrame) h.iFirst = j.iNext;
  if (j.iFrame != 0 && h.iLast == j.iFrame) h.iLast = j.iPrev;
  return h;
}

// Rebuilds the headers a deletion writes, in their order, and compares each with the one found. A
// difference in any field outside the name, such as a count raised by a new message, matches none
// and ends as kStale.
SqDeleteStage deleteStage(const SqJournal& j, const uint8_t header[kSqBaseHeaderSize]) {
  if (j.iKind != SqJournalKind::kDelete || j.iOldCount == 0 || j.iPos >= j.iOldCount) return SqDeleteStage::kStale;
  if (sameHeader(header, j.iHeader)) return SqDeleteStage::kBegun;
  uint8_t raw[kSqBaseHeaderSize];
  SqBaseHeader h = countedHeader(j);
  h.encode(raw);
  if (sameHeader(header, raw)) return SqDeleteStage::kCounted;
  if (j.iFrame != 0) {
    // The frame joins the end of the free chain, and is also its start if the chain was empty.
    // With free ends 0x300 and 0x500, frame 0x700 gives 0x300 and 0x700.
    if (h.iFirstFree == 0) h.iFirstFree = j.iFrame;
    h.iLastFree = j.iFrame;
    h.encode(raw);
    if (sameHeader(header, raw)) return SqDeleteStage::kFreed;
  }
  return SqDeleteStage::kStale;
}

}  // namespace qv
