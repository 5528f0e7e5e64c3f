// The crash notes of a Squish base and what the next writer does with them.
#include "msgbase/squishjournal.h"

#include <cstring>

#include "support/byteorder.h"
#include "support/crc32.h"

namespace qv {

namespace {

// "QVSJ", a version, the kind, six words, the base header, four file ids,
// and a checksum of all that: a note torn by a kill reads as none.
constexpr uint8_t kMagic[4] = {'Q', 'V', 'S', 'J'};
constexpr uint16_t kVersion = 1;
constexpr size_t kIdsAt = 8 + 6 * 4 + kSqBaseHeaderSize;
constexpr size_t kNoteSize = kIdsAt + 4 * 16 + 4;

void putId(uint8_t* p, const FileId& id) {
  putLe32(p, uint32_t(id.device));
  putLe32(p + 4, uint32_t(id.device >> 32));
  putLe32(p + 8, uint32_t(id.inode));
  putLe32(p + 12, uint32_t(id.inode >> 32));
}

FileId getId(const uint8_t* p) {
  FileId id;
  id.device = uint64_t(getLe32(p)) | uint64_t(getLe32(p + 4)) << 32;
  id.inode = uint64_t(getLe32(p + 8)) | uint64_t(getLe32(p + 12)) << 32;
  return id;
}

// The base header without its base-name field, which writers fill as they
// like.
bool sameHeader(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, 24) == 0 && std::memcmp(a + 104, b + 104, kSqBaseHeaderSize - 104) == 0;
}

}  // namespace

std::string journalPathFor(const std::string& sqdPath) {
  std::string p = sqdPath;
  if (p.size() >= 4) p.resize(p.size() - 4);
  bool upper = sqdPath.size() >= 4 && sqdPath.compare(sqdPath.size() - 4, 4, ".SQD") == 0;
  return p + (upper ? ".SQJ" : ".sqj");
}

std::string encodeJournal(const SqJournal& j) {
  uint8_t out[kNoteSize] = {};
  std::memcpy(out, kMagic, 4);
  putLe16(out + 4, kVersion);
  putLe16(out + 6, uint16_t(j.iKind));
  const uint32_t words[6] = {j.iUid, j.iFrame, j.iPos, j.iPrev, j.iNext, j.iOldCount};
  for (int i = 0; i < 6; ++i) putLe32(out + 8 + 4 * i, words[i]);
  std::memcpy(out + 32, j.iHeader, kSqBaseHeaderSize);
  putId(out + kIdsAt, j.iOldSqd);
  putId(out + kIdsAt + 16, j.iOldSqi);
  putId(out + kIdsAt + 32, j.iNewSqd);
  putId(out + kIdsAt + 48, j.iNewSqi);
  putLe32(out + kNoteSize - 4, crc32Bytes(out, kNoteSize - 4));
  return std::string(reinterpret_cast<const char*>(out), kNoteSize);
}

bool decodeJournal(std::string_view bytes, SqJournal* j) {
  if (bytes.size() < kNoteSize) return false;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(bytes.data());
  if (std::memcmp(in, kMagic, 4) != 0 || getLe16(in + 4) != kVersion ||
      getLe32(in + kNoteSize - 4) != crc32Bytes(in, kNoteSize - 4))
    return false;
  uint16_t kind = getLe16(in + 6);
  if (kind < 1 || kind > 3) return false;
  *j = SqJournal();
  j->iKind = SqNoteKind(kind);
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
  std::string bytes(kNoteSize, '\0');
  if (f->readAt(0, bytes.data(), bytes.size()) != long(bytes.size())) return false;
  return decodeJournal(bytes, j);
}

SqBaseHeader countedHeader(const SqJournal& j) {
  SqBaseHeader h;
  h.decode(j.iHeader);
  h.iCount = h.iHighest = j.iOldCount - 1;
  if (j.iFrame != 0 && h.iFirst == j.iFrame) h.iFirst = j.iNext;
  if (j.iFrame != 0 && h.iLast == j.iFrame) h.iLast = j.iPrev;
  return h;
}

SqDeleteStage deleteStage(const SqJournal& j, const uint8_t header[kSqBaseHeaderSize]) {
  if (j.iKind != SqNoteKind::Delete || j.iOldCount == 0 || j.iPos >= j.iOldCount) return SqDeleteStage::Stale;
  if (sameHeader(header, j.iHeader)) return SqDeleteStage::Begun;
  uint8_t raw[kSqBaseHeaderSize];
  SqBaseHeader h = countedHeader(j);
  h.encode(raw);
  if (sameHeader(header, raw)) return SqDeleteStage::Counted;
  if (j.iFrame != 0) {
    if (h.iFirstFree == 0) h.iFirstFree = j.iFrame;
    h.iLastFree = j.iFrame;
    h.encode(raw);
    if (sameHeader(header, raw)) return SqDeleteStage::Freed;
  }
  return SqDeleteStage::Stale;
}

}  // namespace qv
