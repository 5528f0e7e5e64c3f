// The write session of a run: the one owner of everything a command holds
// open or held. The open message bases (one handle per base, shared by the
// areas that name it), each with its lock and its reply index; the
// outbound; the record of what each inbound packet gave since the last
// flush point; the flush point itself, which writes the copies first, then
// the bases, or takes back what could not be written, and gives every
// packet its verdict; and the close of a command's areas.
//
// What happens to the mail when a write fails half-way: a copy that cannot
// be written while buffered takes back everything held (the outbound and
// the bases stand as at the last flush point) and every packet since then
// stays whole; a base that cannot write what it held loses only its own
// messages, which are kept in rest packets beside their packets.
//
// The bases held open never take the files the rest of the run needs: when
// the next one would pass what the process may open, everything held is
// written out (a write point: the verdicts of the packets tossed so far wait
// for the next flush point) and the least recently used bases are closed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "area/dupehistory.h"
#include "area/replyindex.h"
#include "area/tossrecord.h"
#include "area/writepolicy.h"
#include "config/areas.h"
#include "msgbase/msgapi.h"
#include "outbound/outbound.h"
#include "platform/status.h"

namespace qv {

struct SystemConfig;

class WriteSession {
 public:
  explicit WriteSession(SystemConfig& cfg, const HoldLimits& limits = HoldLimits());
  // Closes every area still open, then the outbound (completing its packets).
  ~WriteSession();
  WriteSession(const WriteSession&) = delete;
  WriteSession& operator=(const WriteSession&) = delete;

  Outbound& outbound() { return *iOutbound; }
  const HoldLimits& limits() const { return iLimits; }
  void setLimits(const HoldLimits& limits) { iLimits = limits; }

  // Opens the area's message base unless it is open, creating a missing
  // one; an area naming a base that another area holds open shares it.
  Status openArea(const Area& area);
  // Takes the base's lock for this run. A lock that cannot be had (another
  // program holds it) marks the base unavailable for the rest of the run,
  // so no later message waits for it again. Busy then; the caller logs it.
  Status lockArea(const Area& area);
  // Both: the area open and locked, what every writer of a base needs.
  // With firstRefusal, it tells whether this call is the first of the run
  // to find the base busy, for a caller that says so only once.
  Status openAndLock(const Area& area, bool* firstRefusal = nullptr);
  bool isUnavailable(const Area& area) const;
  // The area's open base, or null.
  MsgArea* base(const Area& area);
  bool isOpen(const Area& area) const { return iAreas.count(&area) != 0; }
  bool isLocked(const Area& area) const;
  // The base's reply index, read from its file on first use; areas sharing
  // a base share it.
  ReplyIndex& replyIndex(const Area& area);

  // A reply stored while buffered tells its parent once the flush point
  // has written it out; a flush that fails forgets it with the reply.
  void linkWhenWritten(const Area& area, uint32_t parentUid, uint32_t uid);

  // The duplicate check (DupeHistory), its file read on first use and let
  // go when a command closes its areas; null when the check is off. The
  // flush points write the keys of what they wrote out.
  DupeHistory* dupes();

  // Which areas received mail in this run (for the reply linker).
  void noteReceived(const Area& area) { iReceived.insert(&area); }
  bool receivedMail(const Area& area) const { return iReceived.count(&area) != 0; }

  // Writes the area's reply index, releases its lock and lets go of its
  // base; the last of several areas sharing a base closes it. An area that
  // is not open is left as it is, silently.
  void closeArea(const Area& area);
  // Every echo area in list order, then every net area, then the dupe area
  // and the bad area.
  void close();

  // Buffered writing, what TOSS turns on: forwarded copies, and stored
  // messages where the base holds them, wait for the flush points. Turned
  // off after a flush point, when nothing waits.
  void setBuffered(bool on);
  bool isBuffered() const { return iBuffered; }

  // What went wrong while buffered, told by the writer where it happened: a
  // copy that could not be written takes back everything held since the
  // last flush point; a base that lost what it held loses only that.
  void outboundLost(const Status& why);
  void baseLost(const Area& area, const Status& why);

  // The record of one packet's toss, kept until the next flush point.
  void record(TossedPacket tossed);
  // Whether enough of the inbound waits for a flush point.
  bool flushDue() const { return iInboundHeld >= iLimits.iInboundBytes; }
  // A flush point: every forwarded copy, then every held message, handed
  // to the operating system, and a verdict for every packet recorded since
  // the last one, in their order.
  std::vector<PacketVerdict> flush();

 private:
  struct OpenBase {
    std::string iKey;
    std::unique_ptr<MsgArea> iBase;
    uint64_t iLastUse = 0;
    std::set<const Area*> iUsers;
    std::set<const Area*> iLockers;
    std::unique_ptr<ReplyIndex> iReplies;
    std::set<const Area*> iReplyUsers;
    // Replies held in the base and the parents they are to be linked to.
    struct Link {
      const Area* iArea;
      uint32_t iParent, iReply;
    };
    std::vector<Link> iLinks;
  };

  // Which base an area names: its type and full path. The host is asked
  // for it only while the area is not open.
  std::string baseKey(const Area& area) const;
  OpenBase* openBaseOf(const Area& area);
  // Per base, how many of a packet's messages a write point inside it
  // wrote out.
  using WrittenOut = std::map<std::string, uint32_t>;
  PacketVerdict verdict(TossedPacket tossed, const Status& flushed, const WrittenOut& out) const;
  // Notes the messages the base held when the packet in progress first came
  // to it.
  void notePacketBase(OpenBase& open);
  // Writes out what the base holds, then links its held replies.
  Status flushBase(OpenBase& open);
  // Takes back everything written since the last flush point.
  void cutBack();
  // The copies, then every base, handed to the operating system; what
  // could not be written is recorded as lost.
  Status writeAll();
  // Gives the verdicts of the packets recorded so far, and starts anew.
  void settle(const Status& written, std::vector<PacketVerdict>* verdicts);
  // Whether one more base may be held open.
  bool roomForBase() const;
  // Writes everything out and closes the least recently used bases. False
  // when nothing could be closed.
  bool closeLeastUsed();

  SystemConfig& iCfg;
  HoldLimits iLimits;
  std::unique_ptr<Outbound> iOutbound;
  std::map<std::string, OpenBase> iBases;
  // The open areas and their bases (a map's elements stay where they are).
  std::unordered_map<const Area*, OpenBase*> iAreas;
  std::set<std::string> iUnavailable;
  std::set<const Area*> iReceived;
  bool iBuffered = false;
  // The packets tossed since the last flush point, in order, and how much
  // of the inbound they are.
  std::vector<TossedPacket> iPackets;
  uint64_t iInboundHeld = 0;
  // A write point inside a packet writes out what the packet gave so far;
  // a loss after it takes back only the rest. For the packet in progress:
  // the messages each base it came to held then, and how many of its own a
  // write point wrote out; the latter for each recorded packet, beside
  // iPackets.
  std::map<std::string, uint32_t> iPacketFound;
  WrittenOut iPacketOut;
  std::vector<WrittenOut> iPacketsOut;
  // What flush points and failed writes lost since the last flush point.
  bool iLostOutbound = false;
  std::set<std::string> iLostBases;
  Status iLossReason;
  // Bases are ranked by their last use.
  uint64_t iUseClock = 0;
  // The verdicts of write points since the last flush point.
  std::vector<PacketVerdict> iSettled;
  std::unique_ptr<DupeHistory> iDupes;
};

}  // namespace qv
