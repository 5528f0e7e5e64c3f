// A small writer of Squish bases and *.MSG areas of its own, written from the
// format pages alone, with the habits of the other message-base library of
// the field: it reserves an index record and raises the count before it
// writes the frame, takes the first free frame that fits from the head of
// the free chain, cuts the index to count x 12 bytes whenever it unlocks
// (even after only reading the high-water mark), lowers the stored mark when
// it deletes a message at or below it, trims the base to its maximum, and
// writes *.MSG texts in pieces with a NUL after each.
//
// It shares no code with the library it checks, so that the two read each
// other's bases as two programs of the field would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/msgheader.h"
#include "platform/env.h"

namespace qv::foreign {

struct Message {
  MsgHeader hdr;
  std::string ctrl, text;
};

class SquishWriter {
 public:
  explicit SquishWriter(std::string base) : iBase(std::move(base)) {}

  // Opens both files and validates the base header by the other library's
  // rules; false (with *why) when it refuses the base.
  bool open(std::string* why = nullptr);
  void close();
  // When it takes a free frame, the ends of the free chain move along that
  // frame's own links, a stale link at an end included (one version of that
  // library does so): after a writer was killed between linking a free
  // frame and writing the base header, the header is left with only the
  // first end of the free chain set.
  void endsFromFrames(bool on) { iEndsFromFrames = on; }

  // The byte-0 lock, tried for waitMs; the base header and the counted index
  // are read again after it. Unlocking cuts the index to count x 12 bytes.
  bool lock(unsigned waitMs = 100);
  void unlock();

  // A new message written in pieces of the text, as a tosser appends the
  // SEEN-BY and PATH lines to the body. The unique id it got, 0 on failure.
  uint32_t append(const Message& m, int pieces = 2);
  // Only the first step of an append, as a writer killed after it (or one
  // that left the lock between its steps) leaves it: the index record is
  // reserved (frame offset 0) and counted. With linkFrame the frame is also
  // allocated, linked and written, but the record still has no offset.
  uint32_t reserve(const Message& m, bool linkFrame);
  // The rest of that append, under the lock again: the frame (unless it was
  // linked already) and the record's frame offset.
  bool finishReserved();
  bool remove(uint32_t number);
  // Converts the stored mark into a message number under a brief lock.
  uint32_t readMark();
  bool rewriteHeader(uint32_t number, const MsgHeader& hdr);

  uint32_t count() const { return iCount; }
  uint32_t uidOf(uint32_t number) const;
  // Message n as stored; texts end at their first NUL.
  bool read(uint32_t number, Message* out);
  // Everything this library looks at when it reads and writes: the base
  // header, every counted record's frame, unique ids that never go down (its
  // binary search needs no more), both chains from end to end by their
  // forward links. On failure *why says what it refused.
  bool valid(std::string* why);
  // The last frame links to one at or past the end offset: what every
  // writer that appends the way the format describes leaves when it is
  // killed between linking its frame and writing the base header (this
  // library then refuses to read the last message until the next append).
  bool lastLinkPastEnd();

 private:
  struct Rec {
    uint32_t off = 0, uid = 0xFFFFFFFF, hash = 0xFFFFFFFF;
  };
  struct Frame {
    uint32_t sig = 0, next = 0, prev = 0, length = 0, msgLength = 0, ctrlLength = 0;
    uint16_t type = 0;
  };
  bool readHeader(std::string* why);
  bool writeHeader();
  bool readIndex();
  bool writeRec(uint32_t pos, const Rec& r);
  bool readFrame(uint32_t off, Frame* f);
  bool writeFrame(uint32_t off, const Frame& f);
  void joinNeighbours(const Frame& f);
  bool frameOk(uint32_t off, const Frame& f) const;
  uint32_t allocate(uint32_t need, uint32_t* length);
  bool trim();
  bool removeLocked(uint32_t number);
  uint32_t writeMessage(uint32_t frame, uint32_t length, const Message& m, uint32_t uid, int pieces);

  std::string iBase;
  std::unique_ptr<File> iSqd, iSqi;
  bool iLocked = false;
  bool iEndsFromFrames = false;
  uint8_t iRaw[256] = {};
  uint32_t iCount = 0, iSkip = 0, iMark = 0, iNextUid = 1, iFirst = 0, iLast = 0, iFirstFree = 0, iLastFree = 0,
           iEnd = 256, iMax = 0;
  std::vector<Rec> iIndex;
  // What reserve left for finishReserved.
  Message iPendingMsg;
  uint32_t iPendingUid = 0, iPendingFrame = 0;
};

// Writes message file number of a *.MSG area the way the other library
// does: the file opened with truncation, the 190-byte header, then the text
// in pieces with a NUL after each.
bool writeMsgFile(const std::string& dir, uint32_t number, const MsgHeader& hdr, const std::string& text,
                  int pieces);
// The text of a *.MSG file as its reader sees it: every byte after the
// header, NULs dropped.
bool readMsgText(const std::string& path, std::string* text);

}  // namespace qv::foreign
