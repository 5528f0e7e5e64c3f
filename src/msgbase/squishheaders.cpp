// A walk over the message headers of a Squish base that reads the data file
// in large pieces: frames of short messages lie close together, so one read
// takes the headers of many.
#include <algorithm>
#include <string>

#include "msgbase/squishbase.h"

namespace qv {

namespace {

// The most one read takes, and the widest gap between two frames that one
// read still spans (past it the text in between costs more than a call).
constexpr size_t kPieceMax = 256 * 1024;
constexpr uint64_t kGapMax = 8 * 1024;
constexpr size_t kHeads = kSqFrameHeaderSize + kMsgHeaderSize;

}  // namespace

bool SquishBase::readHeaders(uint32_t from, const MsgArea::HeaderVisit& visit) {
  if (!refreshIfUnlocked()) return false;
  const uint32_t n = count();
  std::string piece;
  uint64_t pieceAt = 0;
  size_t pieceLength = 0;
  for (uint32_t number = std::max<uint32_t>(from, 1); number <= n; ++number) {
    const uint32_t at = iIndex[number - 1].iOffset;
    bool inPiece = at >= pieceAt && uint64_t(at) + kHeads <= pieceAt + pieceLength;
    if (!inPiece && at >= kSqBaseHeaderSize) {
      // This frame's headers and those of the frames that follow closely.
      uint64_t end = uint64_t(at) + kHeads;
      for (uint32_t next = number; next < n; ++next) {
        const uint64_t o = iIndex[next].iOffset;
        if (o < end - kHeads || o > end + kGapMax || o + kHeads - at > kPieceMax) break;
        end = std::max(end, o + kHeads);
      }
      piece.resize(size_t(end - at));
      const long got = iSqd->readAt(at, piece.data(), piece.size());
      pieceAt = at;
      pieceLength = got > 0 ? size_t(got) : 0;
      inPiece = uint64_t(at) + kHeads <= pieceAt + pieceLength;
    }
    const MsgHeader* shown = nullptr;
    MsgHeader header;
    if (inPiece) {
      const auto* raw = reinterpret_cast<const uint8_t*>(piece.data()) + (at - pieceAt);
      SqFrameHeader fh;
      fh.decode(raw);
      if (fh.damage(at, iHdr.iEnd).empty() && fh.messageDamage().empty()) {
        header.decode(raw + kSqFrameHeaderSize);
        shown = &header;
      }
    }
    if (!visit(number, shown)) return true;
  }
  return true;
}

}  // namespace qv
