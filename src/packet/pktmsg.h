// A packed message in memory, as read from a packet and written to one,
// with its echomail control lines: the SEEN-BY set and PATH list taken out
// of the text, and the texts rebuilt from them.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addr/netaddr.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgheader.h"
#include "packet/pktfile.h"

namespace qv {

constexpr size_t kAreaTagMax = 79;

class AddrPool;
class PackedMessage;

// A SEEN-BY set: ascending (zone, net, node, point), each address once,
// kept as one sorted array of packed addresses, so that reading a message
// neither builds nor tears down a tree.
class SeenBySet {
 public:
  uint32_t count() const { return uint32_t(iKeys.size()); }
  bool contains(const NetAddr& a) const;
  // The address at position i, from 0.
  NetAddr at(size_t i) const;
  // Every address, in order.
  std::vector<NetAddr> addresses() const;

  // Walks the set as the containers' cursors do.
  class Cursor {
   public:
    explicit Cursor(const SeenBySet& set) : iSet(set) {}
    bool first();
    bool next();
    const NetAddr* current() const { return &iAt; }

   private:
    const SeenBySet& iSet;
    size_t iPos = 0;
    NetAddr iAt;
  };

 private:
  friend class PackedMessage;
  static uint64_t key(const NetAddr& a);
  bool add(const NetAddr& a);
  void clear() { iKeys.clear(); }

  std::vector<uint64_t> iKeys;
};

// What reading a packed message found.
enum class ReadOutcome {
  kMessage,  // a message was read
  kEnd,      // the end of the packet
  kGarbled,  // the packet is garbled; the part of a message there is not handed on
};

// Why reading stopped.
enum class ReadStop {
  kNone,        // it did not: a message was read
  kNotOpen,     // no packet is open for reading (kEnd)
  kTerminator,  // the zero type word (kEnd)
  kEndOfFile,   // the file ends just where a message would start (kEnd)
  kTypeWord,    // a type word other than 0 and 2 (kGarbled)
  kCutShort,    // the file ends inside a message (kGarbled)
  kTextTooLong,  // a message text longer than PacketFile::kMaxText (kGarbled)
};

struct [[nodiscard]] ReadResult {
  ReadOutcome iOutcome = ReadOutcome::kEnd;
  ReadStop iStop = ReadStop::kNone;
  // Just after the last message read in full (58 when none was): after a
  // stop, where the message that was not read begins.
  uint64_t iOffset = 0;
  uint16_t iTypeWord = 0;  // kTypeWord: the word found there
  uint64_t iFileEnd = 0;   // kCutShort: where the file ended
};

// Reads the next packed message of a packet open for reading into msg,
// replacing all it held but its date arrived.
ReadResult readPackedMessage(PacketFile& pkt, PackedMessage& msg);

// Appends msg to a packet open for writing, in one write: its header,
// names and subject, the packet form of its control lines, body, the
// SEEN-BY and PATH text and a NUL. False when the write failed; the packet
// then holds none of it.
bool writePackedMessage(PacketFile& pkt, const PackedMessage& msg);

class PackedMessage {
 public:
  // A zero header dated now (0) or at t: date text, date written, and date
  // arrived a copy of date written.
  explicit PackedMessage(std::time_t t = 0);
  ~PackedMessage();
  // Moving hands the addresses over with the pool they came from.
  PackedMessage(PackedMessage&& other) noexcept;
  PackedMessage& operator=(PackedMessage&&) = delete;
  PackedMessage(const PackedMessage&) = delete;
  PackedMessage& operator=(const PackedMessage&) = delete;

  // The control lines, each led by 0x01, no line ends; "" for none.
  const std::string& controlInfo() const { return iControlInfo; }
  void setControlInfo(std::string_view lines);
  // Appends a line (given without its 0x01); nothing for "".
  void addControlLine(std::string_view line);
  // Puts "\x01AREA:" and iAreaTag in front of the control lines when
  // iAreaTag is set.
  void addAreaLine();
  // Removes the AREA line.
  void removeAreaLine();
  // The control lines in packet form, rebuilt after a change.
  const std::string& getPacketControlText() const;
  size_t getPacketControlTextLength() const { return getPacketControlText().size(); }

  // The SEEN-BY set, ascending, each address once, and the PATH list, in
  // order, repeats allowed. They change only through the calls below.
  const SeenBySet& seenBy() const { return iSeenBy; }
  const NetAddrList& pathList() const { return iPathList; }
  // Empties both and fills them from the SEEN-BY and PATH lines after the
  // last Origin line, cutting iBody at the end of that line. Without an
  // Origin line, a block of SEEN-BY and PATH lines at the very end of iBody
  // is taken out the same way.
  void parseSeenByPath();
  // Adds the two-part form (zone and point 0); true when it was new.
  bool addSeenBy(const NetAddr& a);
  // Appends the two-part form; false, with nothing added, for a point.
  bool addPath(const NetAddr& a);
  void clearSeenByPath();
  // The SEEN-BY and PATH lines rebuilt from the two: a CR first where iBody
  // does not already end with one, then "SEEN-BY:" lines and "\x01PATH: "
  // lines of at most 55 item characters plus the one that passed 55, each
  // ending with a CR. Rebuilt after a change; it grows as needed.
  const std::string& getSeenByText() const;
  size_t getSeenByTextLength() const { return getSeenByText().size(); }

  MsgHeader iHeader;
  uint16_t iCost = 0;
  std::string iAreaTag;  // empty for netmail
  std::string iBody;     // with an Origin line, ends with it (no line end)

 private:
  friend ReadResult readPackedMessage(PacketFile& pkt, PackedMessage& msg);

  AddrPool& pool();
  void controlChanged() { iPacketControlTextStale = true; }
  void seenByChanged() { iSeenByTextStale = true; }
  void parseAddressLine(std::string_view words, bool seenBy);

  // Declared first so that it goes last, after the addresses it holds.
  std::unique_ptr<AddrPool> iPool;
  std::string iControlInfo;
  SeenBySet iSeenBy;
  NetAddrList iPathList;
  // The rebuilt texts, each with its stale mark.
  mutable std::string iSeenByText;
  mutable bool iSeenByTextStale = true;
  mutable bool iSeenByTextLeadCr = true;  // whether iSeenByText was built with its leading CR
  mutable std::string iPacketControlText;
  mutable bool iPacketControlTextStale = true;
};

// The value of a MSGID or REPLY line (the text after "MSGID: " or
// "REPLY: "), and the tag of an AREA line (after "AREA:", at most 79
// characters). False when the line is absent; a line shorter than its name
// and the space gives an empty value.
bool getMsgId(std::string_view controlInfo, std::string* value);
bool getReplyId(std::string_view controlInfo, std::string* value);
bool getAreaTag(std::string_view controlInfo, std::string* tag);
// MSGID and REPLY found together in one look at the lines, as getMsgId and
// getReplyId find them, their values left where they lie in controlInfo:
// for a pass over a whole area.
struct ReplyIds {
  bool iHasMsgId = false, iHasReply = false;
  std::string_view iMsgId, iReply;
};
ReplyIds getReplyIds(std::string_view controlInfo);

// The text and the control information of an open stored message, into
// msg (its header is the caller's); control is a buffer the caller keeps
// from message to message. False when they could not be read.
bool readStoredText(MsgHandle& h, PackedMessage& msg, std::string& control);

}  // namespace qv
