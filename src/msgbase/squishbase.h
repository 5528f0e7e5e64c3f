// The state of one open Squish base, shared by its area, its message
// handles, its journal and pack. Not part of the library's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "msgbase/squishfmt.h"
#include "msgbase/squishjournal.h"
#include "platform/env.h"
#include "platform/status.h"

namespace qv {

class SquishHandle;

// What opening a message reads at once: its headers and, for most
// messages, control and text.
constexpr size_t kSqReadAhead = 4096;
// What it reads when messages are opened one after the other.
constexpr size_t kSqWalkAhead = 64 * 1024;

class SquishBase {
 public:
  SquishBase() = default;
  SquishBase(const SquishBase&) = delete;
  SquishBase& operator=(const SquishBase&) = delete;
  // The journal's descriptor is one more open file than the area's two.
  ~SquishBase() {
    if (iJournal) Env::get().lowerOpenFiles(1);
  }

  std::string iBase;
  SqPaths iPaths;
  std::unique_ptr<File> iSqd, iSqi;
  // The files the descriptors are open on; a pack gives the names to new ones.
  FileId iSqdId, iSqiId;
  bool iHaveIds = false;
  // The journal, BASE.sqj, opened at the first lock.
  std::unique_ptr<File> iJournal;
  // An entry of ours is in the journal.
  bool iJournalPending = false;
  // The entry in the journal is of a deletion that finished; it is cleared
  // before any other change and before the lock goes, so that a run of
  // deletions under one lock pays one write each.
  bool iJournalDone = false;
  bool iReadOnly = false;
  bool iOpen = true;
  SqBaseHeader iHdr;
  uint8_t iHdrRaw[kSqBaseHeaderSize] = {};
  std::vector<SqIndexRec> iIndex;
  int iCallerLocks = 0, iHandleLocks = 0;
  uint64_t iLockSpan = 1;
  // The frame our last deletion put at the tail of the free chain, and the
  // stretch of the lock it did so in: while both still hold, the tail is
  // known to be a free frame.
  uint32_t iFreedTail = 0, iFreedGeneration = 0;
  uint64_t iFreedSpan = 0;
  bool iUnavailable = false;
  uint32_t iCurrent = 0, iCurrentUid = 0;
  // The last frame as we know it to be valid (0 when not checked since the
  // header last changed under us).
  uint32_t iCheckedLast = 0;
  // Goes up whenever the files are opened anew, so that handles find their
  // frames again.
  uint32_t iGeneration = 0;
  // A pack was interrupted between its renames: the index on disk belongs
  // to the old data file, and iIndex was built from the message chain.
  bool iPackPending = false;
  // The data file was longer than its end offset when last read: a killed
  // append may have left the last frame linked past it.
  bool iLongerThanEnd = false;
  // Where a message being opened is read: iAheadLength bytes of the data
  // file from iAheadAt, good for the next open while the key stands (the
  // same stretch of the lock, no change begun since, the same files).
  struct AheadKey {
    uint64_t iSpan = 0, iChanges = 0;
    uint32_t iGeneration = 0;
    bool operator==(const AheadKey&) const = default;
  };
  std::string iReadAhead;
  uint64_t iAheadAt = 0;
  size_t iAheadLength = 0;
  AheadKey iAheadKey;
  // Goes up at the start of every change.
  uint64_t iChanges = 0;
  std::vector<SquishHandle*> iPending;  // new messages not yet written, oldest first

  // Held appends: messages whose handles closed while the base was held,
  // their frames one after the other in iHeldFrames as they will follow the
  // end offset, oldest first.
  struct HeldMessage {
    uint32_t iUid = 0;
    uint32_t iAt = 0;  // where its frame starts in iHeldFrames
    uint32_t iHash = 0;
  };
  bool iHolding = false;
  size_t iHoldLimit = 0;  // about this many bytes wait at most
  std::vector<HeldMessage> iHeld;
  std::string iHeldFrames;
  // Why messages that waited were lost since the last mark, and whether
  // that was told.
  Status iHeldLost;
  bool iHeldLossTold = false;

  // Opens the two files (read-write, else read-only) and reads the base.
  Status open(const std::string& base, const SqPaths& paths);
  bool locked() const { return iCallerLocks + iHandleLocks > 0; }
  bool load();
  bool refresh();
  bool refreshIfUnlocked() { return locked() ? true : refresh(); }
  // Takes the file lock, follows a pack that replaced the files, sees what
  // others changed and finishes what a killed writer left.
  bool takeFileLock();
  // waited: another program held the lock first (a packer, perhaps).
  bool syncAfterLock(bool waited);
  // Drops a free chain with only one end set; its frames are unused until
  // the next pack.
  void dropHalfFreeChain();
  bool reopenIfReplaced();
  void tidyLastLink();
  void releaseIfFree() {
    if (locked()) return;
    // Nothing waits once the lock is gone: others may write.
    writeHeldOrSay();
    settleJournal();
    giveUpLock();
  }
  void giveUpLock() {
    iSqd->unlock(0, 1);
    ++iLockSpan;
  }
  // Which stretch of holding the lock this is, 0 when it is not held: what
  // was read within one stretch stays as read, but for our own changes.
  uint64_t lockSpan() const { return locked() ? iLockSpan : 0; }
  void settleJournal() {
    if (iJournalDone) clearJournal();
  }
  // A change: holds the lock for its own duration. Why a change could not
  // begin.
  bool beginChange();
  Status whyNoChange() const;
  void endChange() {
    --iHandleLocks;
    releaseIfFree();
  }
  bool writeHeader();
  bool readFrameHeader(uint32_t offset, SqFrameHeader* fh);
  // The headers of the stored messages from number from on
  // (squishheaders.cpp); false when the index cannot be brought up to date.
  bool readHeaders(uint32_t from, const MsgArea::HeaderVisit& visit);
  bool readMessageHeader(uint32_t offset, MsgHeader* mh);
  bool writeLink(uint32_t frame, bool next, uint32_t value);
  uint32_t count() const { return uint32_t(std::min<size_t>(iHdr.iCount, iIndex.size())); }
  uint32_t findUid(uint32_t uid) const;
  uint32_t pendingNumber(const SquishHandle* h) const;
  uint32_t numberOfUid(uint32_t uid);
  void setCurrent(uint32_t n);
  uint32_t newUid(uint32_t wanted, uint32_t lastUid) const;
  MsgHeader assignUid(SquishHandle* h, uint32_t uid);
  // New messages are appended in one way, one written through or many held:
  // readyToAppend settles what the lock found (what a killed writer left,
  // another writer's reserved record, the maximum) and makes sure of the
  // last frame; appendFrames then writes n frames lying one after the other
  // in frames, the first at offset at, linked in order after the last
  // frame: all frames in one write, their index records in one, the old
  // last frame's link, then the base header that makes them visible.
  bool readyToAppend();
  bool appendFrames(std::string& frames, const HeldMessage* msgs, size_t n, uint32_t at);
  bool commitNew(SquishHandle* h);
  // Held appends: whether a message closing now is held; holding one (it
  // is written with the others when about iHoldLimit bytes wait); writing
  // all that wait (false, and they are gone, when that fails); the same
  // where no one asks, the loss kept for the next writeHeld and said.
  bool holds() const;
  bool holdNew(SquishHandle* h);
  bool writeHeld();
  void writeHeldOrSay();
  void dropHeld();
  // The held message of a unique id, or null; its frame and header.
  const HeldMessage* heldOf(uint32_t uid) const;
  uint32_t heldFrame(const HeldMessage& m) const { return iHdr.iEnd + m.iAt; }
  bool waitForReserved();
  bool trimToMaximum();
  bool takeFreeFrame(uint32_t need, uint32_t* frame, uint32_t* frameLength);
  // frameSeen: the frame was read as this message's within the stretch of
  // the lock held now, so it needs no second look.
  bool rewriteHeader(uint32_t uid, uint32_t frame, const MsgHeader& hdr, bool frameSeen = false);
  bool kill(uint32_t n);
  // Messages from the back under one lock, the index cut once at the end;
  // the numbers that stay into *kept.
  bool killMany(std::vector<uint32_t> numbers, std::vector<uint32_t>* kept);
  // cutIndex false: the index is left longer than the count (which every
  // reader goes by) for a deletion that follows; the next deletion's entry
  // or the caller cuts it.
  // tail: the index records after message n encoded (length bytes), as
  // the move down writes them; null to encode them here.
  bool killLocked(uint32_t n, bool cutIndex = true, const char* tail = nullptr, size_t length = 0);
  bool setHighWater(uint32_t n);
  uint32_t highWater();

  // The journal (squishrecover.cpp): a change that takes more than one
  // write enters itself first and clears the entry when done.
  std::string journalPath() const;
  bool openJournal();
  bool writeJournal(const SqJournal& j);
  void clearJournal();
  // One read of the journal: its entry into *j, the files of the last pack
  // of ours into *files.
  SqJournalFound readJournal(SqJournal* j, SqFiles* files);
  // Writes the ids of a pack's new files behind the entry.
  bool announceFiles(const FileId& sqd, const FileId& sqi);
  // Finishes what the journal's entry (read now, or the one given; none for
  // null) left, or puts right what the base shows.
  bool recover();
  bool recover(const SqJournal* entry);
  bool recoverDelete(const SqJournal& j);
  void repairAfterOthers(const SqJournal& j);
  // known: the deleted frame's header, read under the lock held since, the
  // entry's neighbours checked with it: nothing needs a second look.
  void finishDelete(const SqJournal& j, bool clearLater = false, const SqFrameHeader* known = nullptr,
                    bool cutIndex = true);
  bool freeFrame(uint32_t frame, const SqFrameHeader* known = nullptr);
  bool recoverPack(const SqJournal& j);
  // What a reader sees of a change a killed writer left: a deletion whose
  // index move is not yet counted reads as finished; an unfinished pack
  // reads through the message chain. Nothing is written.
  void viewUnfinished();
  // The index a message chain describes, from the unique ids in its message
  // headers; false when the chain is broken or a header lacks its id, and
  // unless the chain holds as many messages as the base header counts
  // (kCounted) or is linked both ways and ends at the last frame (kLinked).
  enum class ChainCheck { kCounted, kLinked };
  bool indexFromChain(std::vector<SqIndexRec>* out, ChainCheck check = ChainCheck::kCounted);
};

// The hash of a message header's addressee, with the received bit.
uint32_t headerHash(const MsgHeader& h);

}  // namespace qv
