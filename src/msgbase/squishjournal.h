// The journal of a Squish base: BASE.sqj, a small file of our own beside the
// base, where no other program writes. A change that cannot be made in one
// write (a deletion, a header rewrite whose index hash changes, the renames
// of a pack) enters itself there first and clears the entry when done; the
// next writer finishes what a killed one left, but only while the base is
// still in the state the entry describes, and otherwise puts right only what
// the base itself shows. Behind the entry the journal names the files the
// last pack put in. Writers keep it open and read it once at every lock.
//
// An entry is handed to the operating system, not synced: it guards against
// a killed process, and a sync per header rewrite would cost every reply
// linked on the fly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "msgbase/squishfmt.h"
#include "platform/env.h"

namespace qv {

enum class SqJournalKind : uint16_t { kNone = 0, kDelete = 1, kRehash = 2, kPack = 3 };

// One entry of the journal: the change under way.
struct SqJournal {
  SqJournalKind iKind = SqJournalKind::kNone;
  // Delete and Rehash: the message, its frame and its index position.
  uint32_t iUid = 0, iFrame = 0, iPos = 0;
  // Delete: the frame's neighbours on the message chain and the count before.
  uint32_t iPrev = 0, iNext = 0, iOldCount = 0;
  // Delete: the base header as it was before the deletion.
  uint8_t iHeader[kSqBaseHeaderSize] = {};
  // Pack: the files before and after.
  FileId iOldSqd, iOldSqi, iNewSqd, iNewSqi;
};

std::string encodeJournal(const SqJournal& j);
// False for an empty, torn or foreign file.
bool decodeJournal(std::string_view bytes, SqJournal* j);

// Behind the entry the journal keeps the data file and index a pack of ours
// put in last, so that our other handles learn of it from the read they make
// of the journal at every lock, at no extra cost.
struct SqFiles {
  FileId iSqd, iSqi;
};
constexpr uint64_t kSqFilesAt = 512;
std::string encodeFiles(const SqFiles& f);
// False when there is none (no pack of ours since the file was made).
bool decodeFiles(std::string_view bytes, SqFiles* f);
// What one read of the journal found.
struct SqJournalFound {
  bool iEntry = false;      // an entry of a change under way
  bool iPackFiles = false;  // the files of the last pack of ours
};
// Reads the journal's entry without creating anything.
bool readJournalFile(const std::string& path, SqJournal* j);

// How far a deletion in the journal came, judged by the base header it left.
enum class SqDeleteStage {
  kStale,    // the base header is none that the deletion writes: another program changed the base
  kBegun,    // the header as before: the index may have moved down, wholly, partly or not at all
  kCounted,  // the header counts without the message: the chain and the free chain follow
  kFreed,    // the frame is on the free chain: only the index is still to be cut
};
SqDeleteStage deleteStage(const SqJournal& j, const uint8_t header[kSqBaseHeaderSize]);
// The base header a deletion writes when the message is no longer counted.
SqBaseHeader countedHeader(const SqJournal& j);

}  // namespace qv
