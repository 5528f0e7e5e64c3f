// A pass over the headers and control information of every message of a
// base this program holds locked, for work on a whole base such as reply
// linking. A Squish data file is read in large sequential reads, its texts
// skipped where they are long, rather than in two reads per message, and
// the reply fields of a header are rewritten in place with one write. A
// *.MSG base, and any Squish message the pass cannot take as it lies, goes
// through the area's own calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/basetype.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgheader.h"
#include "msgbase/squishfmt.h"
#include "platform/status.h"

namespace qv {

class HeaderPass {
 public:
  // area is open and locked by this program; path and type are those it
  // was opened with.
  HeaderPass(MsgArea& area, const std::string& path, BaseType type);
  // The pass's own descriptors of a Squish base count until it ends.
  ~HeaderPass();
  HeaderPass(const HeaderPass&) = delete;
  HeaderPass& operator=(const HeaderPass&) = delete;

  // One message as read: its number (from 1), unique id, header and at most
  // the asked length of its control information.
  using Each = std::function<void(uint32_t number, uint32_t uid, const MsgHeader& header, std::string_view control)>;
  using Failed = std::function<void(uint32_t number, const Status& why)>;
  // Calls each for every message that can be read and failed for every one
  // that cannot, once per message, in an order of the pass's choosing.
  // Returns the number of messages.
  uint32_t readAll(uint32_t controlMax, const Each& each, const Failed& failed);
  // As readAll without control information, for a walk that looks for
  // messages to one addressee (compared case-blind): a Squish base reads
  // the header of a message only when its index record carries the hash
  // of that name or none (a writer that left it out), each frame alone, so
  // no text is read. Once a header read shows an index hash that is not
  // its addressee's, the index is not trusted and every other header is
  // read too. Others may be given too; a caller tests each header.
  uint32_t readAddressedTo(std::string_view name, const Each& each, const Failed& failed);

  // Rewrites the reply-to field and the nine reply slots of a message that
  // readAll gave; the rest of its header stays.
  bool writeLinks(uint32_t number, uint32_t replyTo, const uint32_t (&replies)[kReplySlots]);

 private:
  // Reads the Squish data file in order of the frames; false when the base
  // must be read through the area instead.
  bool readSquish(uint32_t controlMax, const Each& each, std::vector<uint8_t>* done);
  // Which messages a Squish pass reads, and how.
  struct Choice {
    // The low 31 bits of the index hash a message must carry (or 0), or
    // every message when not looked at.
    bool iByHash = false;
    uint32_t iHash = 0;
    // Set when a header read disagrees with its index hash.
    bool* iMistrust = nullptr;
  };
  bool readSquish(uint32_t controlMax, const Each& each, std::vector<uint8_t>* done, const Choice& choice);
  void readThroughArea(uint32_t number, uint32_t controlMax, const Each& each, const Failed& failed);
  bool writeThroughArea(uint32_t number, uint32_t replyTo, const uint32_t (&replies)[kReplySlots]);

  MsgArea& iArea;
  std::string iPath;
  BaseType iType;
  SqSnapshot iSnap;
  bool iHaveSnap = false;
  bool iCounted = false;
  // Per message (from 0): its frame was read as it lies, with a valid
  // unique id in its header, so its reply fields may be written in place.
  std::vector<uint8_t> iInPlace;
  std::string iControl;
};

}  // namespace qv
