#include "area/replyindex.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/env.h"
#include "support/byteorder.h"

namespace qv {

namespace {

// Whether the file's content is exactly bytes.
bool holds(Env& env, const std::string& file, const std::vector<uint8_t>& bytes) {
  if (env.fileSize(file) != int64_t(bytes.size())) return false;
  std::unique_ptr<File> f = env.open(file, OpenMode::kRead);
  if (!f) return false;
  // A piece at a time: the file of a large area is megabytes.
  constexpr size_t kPiece = 64 << 10;
  std::vector<uint8_t> old(std::min(bytes.size(), kPiece));
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    if (f->readAt(at, old.data(), n) != long(n) || std::memcmp(old.data(), bytes.data() + at, n) != 0) return false;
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
  std::vector<uint8_t> buf(static_cast<size_t>(size) / kReplyRecordSize * kReplyRecordSize);
  if (!buf.empty() && f->readAt(0, buf.data(), buf.size()) != static_cast<long>(buf.size())) return false;
  // Backwards, so that of equal checksums the one first in the file, the
  // newest as we write them, is met first again.
  for (size_t at = buf.size(); at > 0; at -= kReplyRecordSize) {
    const uint8_t* rec = &buf[at - kReplyRecordSize];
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
  std::vector<uint8_t> buf(records.size() * kReplyRecordSize);
  for (size_t i = 0; i < records.size(); ++i) {
    putLe32(&buf[i * kReplyRecordSize], records[i].iUid);
    putLe32(&buf[i * kReplyRecordSize + 4], records[i].iCrc);
  }
  Env& env = Env::get();
  if (holds(env, file, buf)) return true;
  const std::string tmp = file + ".new";
  std::unique_ptr<File> f = env.open(tmp, OpenMode::kTruncate);
  bool ok = f && (buf.empty() || f->write(buf.data(), buf.size()));
  if (f && !f->close()) ok = false;
  f.reset();
  if (ok && env.rename(tmp, file)) return true;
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
    if (slot == 0 || slot == 0xFFFFFFFF) {
      slot = uid;
      ok = parent->write(false, &header, nullptr, 0, 0, 0, nullptr);
      break;
    }
  }
  return parent->close() && ok;
}

}  // namespace qv
