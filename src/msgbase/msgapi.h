// The message-base library: Squish bases and *.MSG directories behind one
// interface. No exceptions: yes/no answers are flags, failures with a reason
// a Status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/basetype.h"
#include "msgbase/msgheader.h"
#include "platform/heldwrites.h"
#include "platform/status.h"

namespace qv {

enum class BaseOpenMode {
  kExisting,         // the base must be there
  kCreate,           // a new base; refused when one there already holds messages
  kCreateIfMissing,  // the base that is there, else a new one
};

enum class MsgOpenMode {
  kCreate,  // a new message after the last
  kRead,    // an existing message
};

// The number openMessage reads as "the one after the current".
constexpr long kMsgNext = -3;

class MsgHandle;

// An open base. Handles opened from it must be closed before it.
class MsgArea : public HeldWrites {
 public:
  virtual ~MsgArea() = default;
  virtual bool close() = 0;
  // Create with number 0: a new message after the last, which then becomes
  // the current message. Read: message n (from 1), or with kMsgNext the one
  // after the current. The handle in *out, or why there is none, naming the
  // base: NotFound (no such message), Corrupt (a damaged frame or file),
  // Busy (locked by another program), Invalid (a closed area, a base that
  // takes no new message), IoError with the host's errno.
  virtual Status openMessage(MsgOpenMode mode, long number, std::unique_ptr<MsgHandle>* out) = 0;
  virtual bool killMessage(uint32_t number) = 0;
  // Deletes several messages, numbered as they stand before the first
  // goes, in one pass: a Squish base cuts its index once, not once per
  // message. True when all are gone; those that stay in *kept (may be
  // null), numbered as before.
  virtual bool killMessages(const std::vector<uint32_t>& numbers, std::vector<uint32_t>* kept);
  // True when this program now holds the base's lock; calls nest.
  virtual bool lock() = 0;
  virtual void unlock() = 0;
  // 0 when absent.
  virtual uint32_t msgnToUid(uint32_t number) = 0;
  virtual uint32_t uidToMsgn(uint32_t uid) = 0;
  virtual uint32_t highWater() = 0;
  virtual bool setHighWater(uint32_t number) = 0;
  virtual uint32_t numMessages() = 0;
  virtual uint32_t currentMessage() = 0;

  // The headers of messages from, from + 1, ... to the last, each given to
  // visit with its number, in order; one that cannot be read is given as
  // null (opening it says why). visit returns false to stop. For a walk
  // that opens only some messages: a Squish base is read in large pieces,
  // not message by message. Which message is current afterwards is not
  // said.
  using HeaderVisit = std::function<bool(uint32_t number, const MsgHeader* header)>;
  virtual void readHeaders(uint32_t from, const HeaderVisit& visit);
  // Rewrites the reply-to field and the nine reply slots of a message in
  // place (fields as they lie in a header, little-endian), the rest of its
  // frame untouched, for a caller that holds the lock and has read that
  // frame whole since taking it. False where the format has no such place
  // (then the header goes through openMessage).
  virtual bool writeReplyFields(uint32_t number, const uint8_t (&fields)[kReplyFieldsSize]);

  // Held appends, what a toss turns on (readers and other writers see the
  // messages only later). While this program holds the base's lock, a new
  // message is kept in memory when its handle closes, and those kept are
  // written together at the next writeHeld(): before any other change to
  // the base, once about holdLimit bytes wait, at unlock and at close. Reads
  // through this area see them meanwhile. Off (the default) every message
  // is written when its handle closes; turning it off flushes. A *.MSG
  // directory writes every message at once all the same, whatever the limit.
  virtual Status setBuffered(bool on, size_t holdLimit) = 0;

  // The write session (HeldWrites). writeHeld writes what waits; not ok
  // when it could not be written, now or since the last mark (when a change
  // or the limit wrote it): the messages that waited are gone, and the base
  // stands as it stood after the last mark. A loss is told once;
  // markWritten forgets that it was told. cutBack drops what waits; what is
  // written stays.
};

class MsgHandle {
 public:
  virtual ~MsgHandle() = default;
  // The message is complete (handed to the operating system) when close
  // returns true; on a base that holds appends it waits for the next
  // writeHeld().
  virtual bool close() = 0;
  // Fills what is asked (each pointer may be null); never writes more than
  // the lengths given. *textRead (when given) is the count of text bytes
  // read. Not ok when the message cannot be read (any more).
  virtual Status read(MsgHeader* header, uint32_t offset, uint32_t textLength, char* text,
                      uint32_t controlLength, char* control, uint32_t* textRead) = 0;
  // append false on a new message: header, control and the first piece of
  // text, with the total text length declared. append true: the next piece,
  // and the header as it now is; controlLength 0 keeps the control. On an
  // existing message, append false with no text and no control rewrites the
  // header only.
  virtual bool write(bool append, const MsgHeader* header, const char* text, uint32_t textLength,
                     uint32_t totalTextLength, uint32_t controlLength, const char* control) = 0;
  // Lengths up to the first NUL.
  virtual uint32_t textLength() = 0;
  virtual uint32_t controlLength() = 0;
  // The number and unique id of this handle's own message.
  virtual uint32_t number() = 0;
  virtual uint32_t uid() = 0;
};

void startup(uint16_t defaultZone);
void shutdown();
// The zone given at startup (for addresses a base does not store).
uint16_t defaultZone();

// Where the library reports what it repaired or worked around in a base
// that another program left half written: one line each, for the log.
// Nothing is reported until a sink is set.
using NoticeSink = void (*)(const std::string& line);
void setNoticeSink(NoticeSink sink);
void msgNotice(const std::string& line);

}  // namespace qv
