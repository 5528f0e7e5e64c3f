// The message-base library: Squish bases and *.MSG directories behind one
// interface. No exceptions: results are flags and small integers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "msgbase/msgheader.h"

namespace qv {

// The two kinds of base on disk; the numbers are those of the area lines.
enum class BaseType : uint8_t { Msg = 1, Squish = 2 };

// Base types; kEchoArea is added for echo areas (a *.MSG echo area keeps its
// high-water mark in 1.msg).
constexpr int kBaseMsg = 1;
constexpr int kBaseSquish = 2;
constexpr int kEchoArea = 0x100;

// openBase modes.
constexpr int kOpenExisting = 0;
constexpr int kOpenCreate = 1;
constexpr int kOpenCreateIfMissing = 2;

// openMessage modes and the special number for "the one after the current".
constexpr int kMsgCreate = 0;
constexpr int kMsgRead = 3;
constexpr long kMsgNext = -3;

class MsgHandle;

// An open base. Handles opened from it must be closed before it.
class MsgArea {
 public:
  virtual ~MsgArea() = default;
  virtual bool close() = 0;
  // Mode kMsgCreate with number 0: a new message after the last, which then
  // becomes the current message. Mode kMsgRead: message n (from 1), or with
  // kMsgNext the one after the current. Null on failure.
  virtual std::unique_ptr<MsgHandle> openMessage(int mode, long number) = 0;
  virtual bool killMessage(uint32_t number) = 0;
  // 0 on success; calls nest.
  virtual int lock() = 0;
  virtual void unlock() = 0;
  // 0 when absent.
  virtual uint32_t msgnToUid(uint32_t number) = 0;
  virtual uint32_t uidToMsgn(uint32_t uid) = 0;
  virtual uint32_t highWater() = 0;
  virtual bool setHighWater(uint32_t number) = 0;
  virtual uint32_t numMessages() = 0;
  virtual uint32_t currentMessage() = 0;
};

class MsgHandle {
 public:
  virtual ~MsgHandle() = default;
  // The message is complete (handed to the operating system) when close returns true.
  virtual bool close() = 0;
  // Fills what is asked (each pointer may be null); never writes more than
  // the lengths given. The count of text bytes read, or -1 on failure.
  virtual long read(MsgHeader* header, uint32_t offset, uint32_t textLength, char* text,
                    uint32_t controlLength, char* control) = 0;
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

// path: a Squish base without .sqd/.sqi, or a *.MSG directory.
std::unique_ptr<MsgArea> openBase(const std::string& path, int mode, int type);

void startup(uint16_t defaultZone);
void shutdown();
// The zone given at startup (for addresses a base does not store).
uint16_t defaultZone();

}  // namespace qv
