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
// What a read takes of a frame's control information before its header
// tells the length: a MSGID, a REPLY and a few more lines.
constexpr size_t kCommonControl = 256;
// Bytes between the frames' headers that are read through rather than
// skipped with a read of their own: a read costs about as much as copying
// that many.
constexpr uint64_t kSkipOver = 16 << 10;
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

uint32_t HeaderPass::readAddressedTo(std::string_view name, const Each& each, const Failed& failed) {
  iControl.assign(1, '\0');
  const uint32_t n = iArea.numMessages();
  std::vector<uint8_t> done(n, 0);
  if (iType == BaseType::kSquish) {
    Choice choice;
    choice.iByHash = true;
    choice.iHash = squishHash(name.data(), name.size(), false);
    bool mistrust = false;
    choice.iMistrust = &mistrust;
    if (!readSquish(0, each, &done, choice)) {
      iInPlace.clear();
    } else if (mistrust) {
      if (!readSquish(0, each, &done, Choice())) iInPlace.clear();
    } else {
      // Those the index rules out are done with.
      for (uint32_t i = 0; i < n; ++i)
        if (iSnap.iIndex[i].iOffset != 0 && iSnap.iIndex[i].iUid == iArea.msgnToUid(i + 1)) done[i] = 1;
    }
  }
  for (uint32_t i = 0; i < n; ++i)
    if (!done[i]) readThroughArea(i + 1, 0, each, failed);
  return n;
}

bool HeaderPass::readSquish(uint32_t controlMax, const Each& each, std::vector<uint8_t>* done) {
  return readSquish(controlMax, each, done, Choice());
}

bool HeaderPass::readSquish(uint32_t controlMax, const Each& each, std::vector<uint8_t>* done, const Choice& choice) {
  // Messages held or open in this program are only in the area's memory.
  static_cast<void>(iArea.flush());
  if (!iCounted) Env::get().raiseOpenFiles(kOwnFiles);
  iCounted = true;
  if (!iHaveSnap && !openSnapshot(iPath, false, &iSnap)) return false;
  const uint32_t n = uint32_t(done->size());
  if (iSnap.iIndex.size() != n) return false;
  if (!iHaveSnap) iInPlace.assign(n, 0);
  iHaveSnap = true;
  constexpr uint32_t kHashBits = 0x7FFFFFFFu;
  // The frames in the order they lie, each known by its index record as
  // the area knows it.
  std::vector<std::pair<uint32_t, uint32_t>> frames;
  frames.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const SqIndexRec& rec = iSnap.iIndex[i];
    if ((*done)[i]) continue;
    // A hash of 0 is no hash: a writer that left it out.
    const uint32_t hash = rec.iHash & kHashBits;
    if (choice.iByHash && hash != choice.iHash && hash != 0) continue;
    if (rec.iOffset != 0 && rec.iUid == iArea.msgnToUid(i + 1)) frames.emplace_back(rec.iOffset, i + 1);
  }
  // A base written in order has its index in the order of its frames.
  if (!std::is_sorted(frames.begin(), frames.end())) std::sort(frames.begin(), frames.end());

  // Frames chosen by hash lie apart, texts between them: each is read
  // alone.
  // Not zeroed: only what a read filled is looked at.
  const size_t windowSize = choice.iByHash ? kSqFrameHeaderSize + kMsgHeaderSize : kWindow;
  const std::unique_ptr<uint8_t[]> window = std::make_unique_for_overwrite<uint8_t[]>(windowSize);
  uint64_t from = 0;
  size_t filled = 0;
  // How much a read from frame f takes: what it needs of f, and on over
  // each following frame whose header lies close, as long as one window
  // holds it. A frame far past the last (a long text between) is read
  // anew, so that long texts are skipped rather than read.
  auto span = [&](size_t f, size_t length) -> size_t {
    constexpr uint64_t kHead = kSqFrameHeaderSize + kMsgHeaderSize + kCommonControl;
    const uint64_t start = frames[f].first;
    uint64_t end = start + std::max<uint64_t>(length, kHead);
    for (size_t g = f + 1; g < frames.size(); ++g) {
      const uint64_t at = frames[g].first;
      if ((at > end && at - end > kSkipOver) || at + kHead - start > windowSize) break;
      end = std::max(end, at + kHead);
    }
    return size_t(std::min<uint64_t>(end - start, windowSize));
  };
  // The bytes [at, at + length) of frame f, read anew from at when the
  // window does not hold them; null when the file ends before.
  auto bytes = [&](size_t f, size_t length) -> const uint8_t* {
    const uint64_t at = frames[f].first;
    if (at >= from && at + length <= from + filled) return window.get() + (at - from);
    const long got = iSnap.iSqd->readAt(at, window.get(), span(f, length));
    from = at;
    filled = got > 0 ? size_t(got) : 0;
    return length <= filled ? window.get() : nullptr;
  };
  MsgHeader header;
  for (size_t f = 0; f < frames.size(); ++f) {
    const auto& [offset, number] = frames[f];
    const uint8_t* p = bytes(f, kSqFrameHeaderSize + kMsgHeaderSize);
    if (!p) continue;
    SqFrameHeader fh;
    fh.decode(p);
    if (!fh.damage(offset, iSnap.iHdr.iEnd).empty() || !fh.messageDamage().empty()) continue;
    const uint32_t controlLength = std::min(fh.iCtrlLength, controlMax);
    p = bytes(f, kSqFrameHeaderSize + kMsgHeaderSize + controlLength);
    if (!p) continue;
    header.decode(p + kSqFrameHeaderSize);
    const SqIndexRec& rec = iSnap.iIndex[number - 1];
    const uint32_t uid = rec.iUid;
    if (choice.iMistrust && (rec.iHash & kHashBits) != (squishHash(header.iTo, kToSize, false) & kHashBits))
      *choice.iMistrust = true;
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
