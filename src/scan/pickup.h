// The area-manager pick-up: the requests links wrote to "areafix" in the
// net areas, each handed to the robot with its link, then marked handled
// (or deleted, for links that want that) once the robot's reply is in
// NETMAIL.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "area/session.h"
#include "areamgr/areamgr.h"
#include "config/areas.h"
#include "config/sysconfig.h"

namespace qv {

// What the pick-up of one command did.
struct PickUpTally {
  uint32_t iHandled = 0;  // answered and marked or deleted
  uint32_t iDeleted = 0;  // of those, deleted
  uint32_t iWaiting = 0;  // requests left for the next run
};

// The pick-up of one command (AFIX, or SCAN after its export). Requests
// are handled only while everything an answer needs is there: the net
// area NETMAIL, open and locked, and an areas file that can be rewritten;
// otherwise each reason is logged once and every request waits.
class RequestPickUp {
 public:
  RequestPickUp(SystemConfig& cfg, WriteSession& session, AreaManager& manager);
  RequestPickUp(const RequestPickUp&) = delete;
  RequestPickUp& operator=(const RequestPickUp&) = delete;

  // Walks a net area (areas of other kinds are left alone) from its first
  // message to its last, reading only headers but those of requests. The
  // area stays open and locked; the caller closes it. A base another
  // program holds locked is skipped whole.
  void pickUpRequests(const Area& area);
  const PickUpTally& tally() const { return iTally; }

 private:
  enum class Readiness { kUnknown, kReady, kNotReady };

  // The link whose request this is, or null.
  const Node* requester(const MsgHeader& header, bool msgBase) const;
  bool ready();
  // A *.MSG base message by message, by number; a Squish base through the
  // headers its index points to.
  void walkMsgBase(const Area& area, MsgArea& base);
  void walkSquish(const Area& area, MsgArea& base);
  void unreadable(const Area& area, uint32_t number);
  void unavailable(const Area& area, const Status& why);
  // Hands one request on and marks it; true when it was deleted.
  bool handle(const Area& area, MsgArea& base, MsgHandle& h, uint32_t number, const MsgHeader& header,
              const Node& link);
  bool mark(const Area& area, MsgArea& base, uint32_t uid, uint32_t number);

  SystemConfig& iCfg;
  WriteSession& iSession;
  AreaManager& iManager;
  Readiness iReadiness = Readiness::kUnknown;
  PickUpTally iTally;
  std::set<const Area*> iSaid;
  std::string iControl;
};

}  // namespace qv
