// The records of a Squish base as they lie on disk, and the checks every
// reader applies before it follows an offset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/status.h"
#include "support/byteorder.h"

namespace qv {

constexpr uint32_t kSqBaseHeaderSize = 256;
// The base-name field of the base header, which writers fill as they like.
constexpr uint32_t kSqBaseNameAt = 24, kSqBaseNameSize = 80;
constexpr uint32_t kSqFrameHeaderSize = 28;
constexpr uint32_t kSqIndexRecSize = 12;
constexpr uint32_t kSqFrameSig = 0xAFAE4453;
constexpr uint16_t kSqFrameNormal = 0, kSqFrameFree = 1, kSqFrameUpdate = 3;
// The lock waits this long, polling.
constexpr unsigned kSqLockWaitMs = 5000;

struct SqBaseHeader {
  uint16_t iHeaderLength = 256;
  uint32_t iCount = 0, iHighest = 0, iSkip = 0, iHighWater = 0, iNextUid = 1;
  uint32_t iFirst = 0, iLast = 0, iFirstFree = 0, iLastFree = 0, iEnd = 256;
  uint32_t iMaxMsgs = 0;
  uint16_t iKeepDays = 0, iFrameHeaderSize = 28;
  // The reserved bytes at 2 and 132..255 as found; written back unchanged.
  uint8_t iRaw[kSqBaseHeaderSize] = {};

  void decode(const uint8_t in[kSqBaseHeaderSize]);
  // The base-name field is written as zeros.
  void encode(uint8_t out[kSqBaseHeaderSize]) const;
  // Why the header cannot be trusted, or "" when it can. sqdSize is the
  // length of the data file.
  std::string damage(uint64_t sqdSize) const;
  // Only one end of the free chain is set: what a writer killed between
  // linking a free frame and writing the header leaves once another program
  // has taken a frame meanwhile. Readers need no free chain; the next
  // writer drops it.
  bool halfFreeChain() const { return (iFirstFree == 0) != (iLastFree == 0); }
};

struct SqFrameHeader {
  // Where the two links lie in a frame header.
  static constexpr uint32_t kNextAt = 4, kPrevAt = 8;

  uint32_t iSig = kSqFrameSig, iNext = 0, iPrev = 0, iFrameLength = 0, iMsgLength = 0, iCtrlLength = 0;
  uint16_t iType = 0, iReserved = 0;

  void decode(const uint8_t in[kSqFrameHeaderSize]);
  void encode(uint8_t out[kSqFrameHeaderSize]) const;
  // Why a frame at offset cannot be read in a data file whose end offset is
  // end, or "" when it can. The links are not judged here: the last frame's
  // link may be stale, and a walk checks each frame it reaches.
  std::string damage(uint32_t offset, uint32_t end) const;
  // A normal frame whose lengths hold a message.
  std::string messageDamage() const;
};

struct SqIndexRec {
  uint32_t iOffset = 0, iUid = 0xFFFFFFFF, iHash = 0xFFFFFFFF;
};

void decodeIndex(const uint8_t* in, size_t records, std::vector<SqIndexRec>* out);
void encodeIndexRec(const SqIndexRec& rec, uint8_t out[kSqIndexRecSize]);

// An offset or a unique id as reports write it: "0x1f0".
std::string hexText(uint32_t v);

// The hash of an addressee name (at most n bytes, up to its NUL), with the
// high bit for a received message.
uint32_t squishHash(const char* name, size_t n, bool received);

// The two files of a base, found in lower or upper case.
struct SqPaths {
  std::string iSqd, iSqi;
};
// Finds an existing base: each file in lower case, else upper case. False
// when one of the two is missing.
bool findSquishFiles(const std::string& base, SqPaths* paths);

// A base opened for inspection (check, info, pack): the header validated and
// the counted index read.
struct SqSnapshot {
  SqPaths iPaths;
  std::unique_ptr<File> iSqd, iSqi;
  SqBaseHeader iHdr;
  uint64_t iSqdSize = 0, iSqiSize = 0;
  std::vector<SqIndexRec> iIndex;  // at most iHdr.iCount records
};
// forWrite opens both files read-write. A failure naming the base when it
// cannot be opened at all.
Status openSnapshot(const std::string& base, bool forWrite, SqSnapshot* snap);
// Reads the header and index of an open snapshot again (after the lock).
Status readSnapshot(const std::string& base, SqSnapshot* snap);

// The records from position pos of an index whose move down by one (the
// deletion of the record at pos, count before it oldCount) may have stopped
// anywhere, even inside a record: exactly one record goes, the first that
// names the deleted frame, does not rise or does not match its frame.
// prevUid is the unique id of the record before pos (0 for none). False when
// no record can be told to go.
bool recoverTail(File& sqi, File& sqd, uint32_t end, uint32_t prevUid, uint32_t pos, uint32_t oldCount,
                 uint32_t frame, std::vector<SqIndexRec>* tail);

// Takes the byte-0 lock of the data file, polling for up to waitMs; *waited
// (when given) says whether another program held it first.
// *slept, when given, grows by the milliseconds spent waiting.
bool lockSqd(File& sqd, unsigned waitMs, bool* waited = nullptr, unsigned* slept = nullptr);

}  // namespace qv
