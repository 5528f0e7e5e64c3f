// Area writing: the life of an area's open message base (open, lock,
// close), storing a message into an area, and tossing an echomail message:
// the sender test, a copy for each other link of the area, then the store.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "addr/netaddr.h"
#include "area/areaclose.h"
#include "area/replyindex.h"
#include "config/areas.h"
#include "msgbase/msgdate.h"
#include "outbound/outbound.h"
#include "packet/pktmsg.h"
#include "platform/status.h"

namespace qv {

struct SystemConfig;

// Whether a failed store or forward may succeed on a later run as it is (a
// busy base, a full disk, an I/O error), so the message is kept for it;
// otherwise it never will (a damaged base, one that cannot be created, a
// message the base refuses) and the message goes elsewhere.
bool mayPass(const Status& status);

enum class EchoResult {
  kStored,   // forwarded to every other link and stored
  kRefused,  // the sender may not send into the area (logged)
  kFailed,   // not stored; status says why
};

struct EchoToss {
  EchoResult result = EchoResult::kStored;
  Status status;
  // The links whose copy was written before a failure.
  std::vector<NetAddr> forwarded;
};

// The area writing of one run. Areas it opens are closed by closeArea, by
// the command that opened them.
class AreaWriter {
 public:
  AreaWriter(SystemConfig& cfg, Outbound& outbound);
  AreaWriter(const AreaWriter&) = delete;
  AreaWriter& operator=(const AreaWriter&) = delete;

  // Opens the area's message base unless it is open, creating a missing
  // one; an area naming a base that another area holds open shares it.
  Status openArea(Area& area);
  // Takes the base's lock for this run. A lock that cannot be had (another
  // program holds it) marks the area unavailable for the rest of the run,
  // so no later message waits for it again.
  Status lockArea(Area& area);
  bool isUnavailable(const Area& area) const;

  // Stores msg as a new message of area; with keepOpen the area stays open
  // and locked afterwards, otherwise it is closed again. A failure is
  // logged ("Unable to store message in area %s.") and nothing of the
  // message is in the area.
  Status storeMessage(Area& area, PackedMessage& msg, bool keepOpen);

  // An echomail message from sender (the packet's origin) into area: the
  // sender test, SEEN-BY and PATH, a copy for each other link, the AREA
  // line removed, then the store (kept open with squishcache).
  EchoToss tossEchomail(Area& area, PackedMessage& msg, const NetAddr& sender);

  // Buffered writing, what TOSS turns on: forwarded copies (and stored
  // messages, where the base holds them) wait for the flush points. It is
  // turned off after a flush point, when nothing waits.
  void setBuffered(bool on);
  // A flush point: every forwarded copy, then every stored message, handed
  // to the operating system. When the outbound cannot be written, all that
  // waited is taken back (the outbound stands as it stood at the last flush
  // point, and no message stored since is written out): lostOutbound().
  // An area that cannot be written goes back to its last flush point:
  // lostStores(). The result is the first failure.
  Status flush();
  // Takes back everything written since the last flush point.
  void discard();
  // What flush points (and failed writes) lost since forgetLosses().
  bool lostOutbound() const { return iLostOutbound; }
  bool lostStores(const Area& area) const;
  const Status& lossReason() const { return iLossReason; }
  void forgetLosses();

 private:
  std::string baseKey(const Area& area) const;
  ReplyIndex* replyIndex(Area& area);
  uint32_t findParent(Area& area, ReplyIndex& index, const std::string& reply);
  void linkParent(Area& area, uint32_t parentUid, uint32_t uid);
  Status writeMessage(Area& area, PackedMessage& msg);
  // The base lost what it held since the last flush point.
  void baseLost(const Area& area, const Status& why);

  SystemConfig& iCfg;
  Outbound& iOutbound;
  // Open bases and loaded reply indexes by base, for the areas that share them.
  std::map<std::string, std::weak_ptr<MsgArea>> iBases;
  std::map<std::string, std::weak_ptr<BinTree>> iIndexes;
  std::set<std::string> iUnavailable;
  bool iBuffered = false;
  // The links of the echomail message being tossed that get a copy.
  std::vector<NetAddr> iForward;
  // Date arrived of the messages stored in the second iArrivedAt.
  std::time_t iArrivedAt = -1;
  PackedDateTime iArrived;
  bool iLostOutbound = false;
  std::set<std::string> iLostBases;
  Status iLossReason;
};

}  // namespace qv
