/*
 * Stores the pairs of unique id and checksum of an area in a file and loads them into a tree
 * ordered by checksum. Loading runs backwards and saving follows the tree, so entries with equal
 * checksums keep their order from run to run. A save first compares the records with the file and
 * replaces it by a rename when they differ. Apart from the file, a reply's id can be entered in
 * the header of its parent in the message base.
 */
#include "area/replyindex.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/env.h"
#include "support/byteorder.h"

namespace qv {

namespace {

// The bytes of records [from, from + count) as the file keeps them.
void encode(const std::vector<ReplyRecord>& records, size_t from, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    putLe32(out + i * kReplyRecordSize, records[from + i].iUid);
    putLe32(out + i * kReplyRecordSize + 4, records[from + i].iCrc);
  }
}

// Whether the file holds exactly the records, looked at a piece at a time:
// the file of a large area is megabytes.
bool holds(Env& env, const std::string& file, const std::vector<ReplyRecord>& records) {
  // Settles most differences without reading, and keeps a longer file that merely begins with
  // these records from passing as equal.
  if (env.fileSize(file) != int64_t(records.size() * kReplyRecordSize)) return false;
  std::unique_ptr<File> f = env.open(file, OpenMode::kRead);
  if (!f) return false;
  constexpr size_t kPiece = 8192;  // records
  std::vector<uint8_t> want(std::min(records.size(), kPiece) * kReplyRecordSize);
  std::vector<uint8_t> old(want.size());
  for (size_t at = 0; at < records.size(); at += kPiece) {
    // 10000 records are compared as 8192 and then 1808.
    const size_t n = std::min(kPiece, records.size() - at);
    encode(records, at, n, want.data());
    const size_t bytes = n * kReplyRecordSize;
    if (f->readAt(at * kReplyRecordSize, old.data(), bytes) != long(bytes) ||
        std::memcmp(old.data(), want.data(), bytes) != 0)
      return false;
  }
  return true;
}

}  // namespace

std::string replyIndexFile(const std::string& areaPath) { return areaPath + ".SQM"; }

bool loadReplyIndex(const std::string& file, ReplyIndex* index) {
  Env& env = Env::get();
  if (!env.exists(file)) return true;
  std::unique_ptr<File> f = env.open(file, OpenMode::kRead);
  if (!f) return false;
  int64_t size = f->size();
  if (size < 0) return false;
  // Rounded down to whole records: a file of 20 bytes gives 16.
  std::vector<uint8_t> buf(static_cast<size_t>(size) / kReplyRecordSize * kReplyRecordSize);
  if (!buf.empty() && f->readAt(0, buf.data(), buf.size()) != static_cast<long>(buf.size())) return false;
  // Backwards, so that of equal checksums the one first in the file, the
  // newest as we write them, is met first again.
  for (size_t at = buf.size(); at > 0; at -= kReplyRecordSize) {
    const uint8_t* rec = &buf[at - kReplyRecordSize];
    // Inserted directly, because add() would set iChanged and a freshly loaded index would count
    // as changed.
    index->insertDuplicate(std::make_unique<ReplyEntry>(getLe32(rec), getLe32(rec + 4)));
  }
  return true;
}

bool saveReplyIndex(const std::string& file, const ReplyIndex& index) {
  // The tree's order is the checksum's; equal checksums keep theirs.
  std::vector<ReplyRecord> records;
  records.reserve(index.count());
  for (TypedBinTreeIterator<ReplyEntry> it(index); it.valid(); it.next())
    records.push_back({it.current()->iUid, it.current()->iCrc});
  return saveReplyIndex(file, records);
}

bool saveReplyIndex(const std::string& file, const std::vector<ReplyRecord>& records) {
  Env& env = Env::get();
  if (holds(env, file, records)) return true;
  std::vector<uint8_t> buf(records.size() * kReplyRecordSize);
  encode(records, 0, records.size(), buf.data());
  const std::string tmp = file + ".new";
  std::unique_ptr<File> f = env.open(tmp, OpenMode::kTruncate);
  // An empty list is valid and leaves a file of no bytes.
  bool ok = f && (buf.empty() || f->write(buf.data(), buf.size()));
  // Closing can still report a failed write, so it has to come before the rename.
  if (f && !f->close()) ok = false;
  f.reset();
  if (ok && env.rename(tmp, file)) return true;
  // Reached when the write or the rename failed, so that no partial file stays behind.
  env.remove(tmp);
  return false;
}

bool addReplyLink(MsgArea& base, uint32_t parentUid, uint32_t uid) {
  const uint32_t number = base.uidToMsgn(parentUid);
  if (number == 0) return true;
  std::unique_ptr<MsgHandle> parent;
  MsgHeader header;
  if (!base.openMessage(MsgOpenMode::kRead, long(number), &parent) ||
      !parent->read(&header, 0, 0, nullptr, 0, nullptr, nullptr))
    return true;
  bool ok = true;
  for (uint32_t& slot : header.iReplies) {
    // Both 0 and 0xFFFFFFFF mark a free slot. With 12, 0, 0 in the first slots, uid 40 goes into
    // the second.
    if (slot == 0 || slot == 0xFFFFFFFF) {
      slot = uid;
      // slot refers into header, so the header written here already carries the new id.
      ok = parent->write(false, &header, nullptr, 0, 0, 0, nullptr);
      break;
    }
  }
  // close() stands first so that the parent is closed even when the write failed.
  return parent->close() && ok;
}

}  // namespace qv
