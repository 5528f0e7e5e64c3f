#include "msgbase/headerpass.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "support/byteorder.h"

namespace qv {

namespace {

// What one read of the data file takes.
constexpr size_t kWindow = 1 << 20;
// The data file and the index, opened beside the area's own.
constexpr int kOwnFiles = 2;

}  // namespace

HeaderPass::HeaderPass(MsgArea& area, const std::string& path, BaseType type)
    : iArea(area), iPath(path), iType(type) {}

HeaderPass::~HeaderPass() {
  iSnap.iSqd.reset();
  iSnap.iSqi.reset();
  if (iCounted) Env::get().lowerOpenFiles(kOwnFiles);
}

uint32_t HeaderPass::readAll(uint32_t controlMax, const Each& each, const Failed& failed) {
  iControl.assign(size_t(controlMax) + 1, '\0');
  const uint32_t n = iArea.numMessages();
  std::vector<uint8_t> done(n, 0);
  if (iType == BaseType::kSquish && !readSquish(controlMax, each, &done)) iInPlace.clear();
  for (uint32_t i = 0; i < n; ++i)
    if (!done[i]) readThroughArea(i + 1, controlMax, each, failed);
  return n;
}

bool HeaderPass::readSquish(uint32_t controlMax, const Each& each, std::vector<uint8_t>* done) {
  // Messages held or open in this program are only in the area's memory.
  static_cast<void>(iArea.flush());
  Env::get().raiseOpenFiles(kOwnFiles);
  iCounted = true;
  if (!openSnapshot(iPath, false, &iSnap)) return false;
  const uint32_t n = uint32_t(done->size());
  if (iSnap.iIndex.size() != n) return false;
  iHaveSnap = true;
  iInPlace.assign(n, 0);
  // The frames in the order they lie, each known by its index record as
  // the area knows it.
  std::vector<std::pair<uint32_t, uint32_t>> frames;
  frames.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const SqIndexRec& rec = iSnap.iIndex[i];
    if (rec.iOffset != 0 && rec.iUid == iArea.msgnToUid(i + 1)) frames.emplace_back(rec.iOffset, i + 1);
  }
  std::sort(frames.begin(), frames.end());

  std::vector<uint8_t> window(kWindow);
  uint64_t from = 0;
  size_t filled = 0;
  // The bytes [at, at + length) of the data file, read anew from at when
  // the window does not hold them; null when the file ends before.
  auto bytes = [&](uint64_t at, size_t length) -> const uint8_t* {
    if (at >= from && at + length <= from + filled) return window.data() + (at - from);
    const long got = iSnap.iSqd->readAt(at, window.data(), window.size());
    from = at;
    filled = got > 0 ? size_t(got) : 0;
    return length <= filled ? window.data() : nullptr;
  };
  MsgHeader header;
  for (const auto& [offset, number] : frames) {
    const uint8_t* p = bytes(offset, kSqFrameHeaderSize + kMsgHeaderSize);
    if (!p) continue;
    SqFrameHeader fh;
    fh.decode(p);
    if (!fh.damage(offset, iSnap.iHdr.iEnd).empty() || !fh.messageDamage().empty()) continue;
    const uint32_t controlLength = std::min(fh.iCtrlLength, controlMax);
    p = bytes(offset, kSqFrameHeaderSize + kMsgHeaderSize + controlLength);
    if (!p) continue;
    header.decode(p + kSqFrameHeaderSize);
    const uint32_t uid = iSnap.iIndex[number - 1].iUid;
    // A frame that another program's writing left without its own id is
    // rewritten through the area, which gives it one.
    if ((header.iAttr & kAttrUidValid) && header.iUmsgId == uid) iInPlace[number - 1] = 1;
    const char* control = reinterpret_cast<const char*>(p) + kSqFrameHeaderSize + kMsgHeaderSize;
    each(number, uid, header, std::string_view(control, strnlen(control, controlLength)));
    (*done)[number - 1] = 1;
  }
  return true;
}

void HeaderPass::readThroughArea(uint32_t number, uint32_t controlMax, const Each& each, const Failed& failed) {
  std::unique_ptr<MsgHandle> h;
  MsgHeader header;
  Status st = iArea.openMessage(MsgOpenMode::kRead, long(number), &h);
  if (st) st = h->read(&header, 0, 0, nullptr, controlMax + 1, iControl.data(), nullptr);
  if (!st) {
    failed(number, st);
    return;
  }
  iControl[controlMax] = '\0';
  // A base whose header lacks the id (*.MSG, another program's writing)
  // knows it all the same.
  const uint32_t uid = (header.iAttr & kAttrUidValid) ? header.iUmsgId : iArea.msgnToUid(number);
  h->close();
  each(number, uid, header, std::string_view(iControl.data(), strnlen(iControl.data(), controlMax)));
}

bool HeaderPass::writeLinks(uint32_t number, uint32_t replyTo, const uint32_t (&replies)[kReplySlots]) {
  if (!iHaveSnap || number == 0 || number > iInPlace.size() || !iInPlace[number - 1])
    return writeThroughArea(number, replyTo, replies);
  uint8_t raw[kReplyFieldsSize];
  putLe32(raw, replyTo);
  for (int k = 0; k < kReplySlots; ++k) putLe32(raw + 4 + 4 * k, replies[k]);
  // Through the area, which knows that what it read ahead has changed.
  return iArea.writeReplyFields(number, raw) || writeThroughArea(number, replyTo, replies);
}

bool HeaderPass::writeThroughArea(uint32_t number, uint32_t replyTo, const uint32_t (&replies)[kReplySlots]) {
  std::unique_ptr<MsgHandle> h;
  MsgHeader header;
  if (!iArea.openMessage(MsgOpenMode::kRead, long(number), &h) ||
      !h->read(&header, 0, 0, nullptr, 0, nullptr, nullptr))
    return false;
  header.iReplyTo = replyTo;
  std::copy(std::begin(replies), std::end(replies), header.iReplies);
  const bool ok = h->write(false, &header, nullptr, 0, 0, 0, nullptr);
  return h->close() && ok;
}

}  // namespace qv
