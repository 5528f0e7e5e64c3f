// Area writing: placing a message of the toss where the toss sends it (an
// echomail message gets the sender test, a copy for each other link of the
// area, then the store; what an area will not take goes to the bad area),
// and storing a message into an area.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "addr/netaddr.h"
#include "area/replyindex.h"
#include "area/session.h"
#include "area/writepolicy.h"
#include "config/areas.h"
#include "msgbase/msgdate.h"
#include "outbound/outbound.h"
#include "packet/pktmsg.h"
#include "platform/status.h"

namespace qv {

struct SystemConfig;

// What became of a message given to the area writer.
enum class Placed {
  kStored,   // stored (echomail: forwarded to every other link first)
  kRefused,  // the sender may not send into the area (logged)
  kFailed,   // not stored; the status says why
  kNoPlace,  // neither its area nor the bad area took it
  kDuplicate,  // tossEchomail(): its area had it already (the duplicate check)
};

struct Placement {
  Placed iPlaced = Placed::kStored;
  Status iStatus;
  // kStored by place(): the area that took it, the bad area perhaps.
  const Area* iArea = nullptr;
  // The links whose copy was written (before a failure, too).
  std::vector<NetAddr> iForwarded;
  // With the duplicate check: the key of a message its area took, and
  // whether it was a duplicate (kStored in the dupe area or the bad area,
  // or dropped: kStored with no area).
  uint64_t iDupeKey = 0;
  bool iDuplicate = false;
};

// The area writing of one run, through its write session, which holds the
// bases it opens.
class AreaWriter {
 public:
  AreaWriter(SystemConfig& cfg, WriteSession& session);
  AreaWriter(const AreaWriter&) = delete;
  AreaWriter& operator=(const AreaWriter&) = delete;

  WriteSession& session() { return iSession; }

  // A message of the toss into area, from sender (the packet's origin): an
  // echo area tosses it as echomail, any other area stores it, kept open.
  // A message with no area, and one its area refuses or can never take,
  // goes to the bad area with its AREA line. kStored with the area that
  // took it, kFailed with a reason that may pass (the message is for a
  // later run), or kNoPlace (logged).
  Placement place(const Area* area, PackedMessage& msg, const NetAddr& sender);

  // Stores msg as a new message of area; with keepOpen the area stays open
  // and locked afterwards, otherwise it is closed again. A failure is
  // logged ("Unable to store message in area %s.") and nothing of the
  // message is in the area.
  Status storeMessage(const Area& area, PackedMessage& msg, bool keepOpen);

  // An echomail message from sender (the packet's origin) into area: the
  // sender test, SEEN-BY and PATH, a copy for each other link, the AREA
  // line removed, then the store (kept open with squishcache). With the
  // duplicate check, a message its area has had already is kDuplicate,
  // forwarded to nobody and not stored; one stored enters the check.
  Placement tossEchomail(const Area& area, PackedMessage& msg, const NetAddr& sender);

 private:
  Placement toBadArea(PackedMessage& msg, Placement r);
  // A duplicate, with its AREA line: into the dupe area, else the bad
  // area, else nowhere.
  Placement toDupeArea(const Area& area, PackedMessage& msg, const NetAddr& sender, Placement r);
  // SEEN-BY and PATH, then a copy for each link of the area not yet in
  // SEEN-BY (and every point), forwarded gets each link whose copy was
  // written.
  Status forward(const Area& area, PackedMessage& msg, const NetAddr& sender, std::vector<NetAddr>* forwarded);
  Status haveArea(const Area& area);
  uint32_t findParent(MsgArea& base, ReplyIndex& index, const std::string& reply);
  void linkParent(const Area& area, MsgArea& base, uint32_t parentUid, uint32_t uid);
  // storeMessage(), for a caller that has the area open and locked already
  // (areaHeld) or not.
  Status store(const Area& area, PackedMessage& msg, bool keepOpen, bool areaHeld);
  Status writeMessage(const Area& area, PackedMessage& msg, bool areaHeld);

  SystemConfig& iCfg;
  WriteSession& iSession;
  // The links of the echomail message being tossed that get a copy.
  std::vector<NetAddr> iForward;
  // The text of the message being stored: body, SEEN-BY and PATH.
  std::string iText;
  // Date arrived of the messages stored in the second iArrivedAt.
  std::time_t iArrivedAt = -1;
  PackedDateTime iArrived;
};

}  // namespace qv
