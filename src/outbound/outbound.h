// The outbound of one run: the packets being filled in the work directory
// (the outbound path with ".sq" added), one per destination, origin,
// flavour and kind, and the PACK command that hands them to the mailer.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "addr/filenames.h"
#include "addr/netaddr.h"
#include "outbound/wholerecord.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"
#include "platform/heldwrites.h"
#include "platform/status.h"

namespace qv {

// The state file, in the system's state directory, that keeps the last
// number a work packet's name was made from.
constexpr const char* kPacketNumberFile = "quorvel.pktnum";

class Area;
struct SystemConfig;
class OutboundPacket;
class PacketRegistry;

// The outbound of one run. It owns the packet registry; destroying it
// closes (and completes) every packet still open and leaves the record of
// whole packets (wholerecord.h), in the state directory, naming what it
// closed whole.
class Outbound final : public HeldWrites {
 public:
  explicit Outbound(const SystemConfig& cfg);
  ~Outbound();
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // Appends one copy of msg for dest, in the packet for its origin, flavour
  // and kind. Not ok (and reported at level 0 with the path) when the copy
  // could not be written: no work directory, a packet that cannot be
  // created, a failed write.
  Status writeToOutbound(const PackedMessage& msg, const Area& area, const NetAddr& dest, PacketKind kind);
  // Buffered (what TOSS turns on; SCAN, ROUTE and the area manager mark a
  // message as sent once its copy is written, so they write through): with
  // outboundcache the copies wait in the buffers of their open packets, up
  // to perPacketLimit bytes in each, and reach the operating system at the
  // flush points (without it every copy closes its packet). A copy that
  // cannot be written then cuts its packet back to its last mark. Turning
  // buffering off flushes; a new limit writes out (without a mark) what the
  // old one held.
  Status setBuffered(bool on, size_t perPacketLimit);
  // Whether copies wait for the flush points.
  bool isBuffered() const;
  // Hands every copy written so far to the operating system. When a packet
  // cannot be written, every open packet is cut back to its last mark (not
  // only that one), so the outbound stands as it stood after the flush
  // before, and the result names the packet. A packet still open lacks
  // only its terminator, which its close or a later run adds.
  Status writeHeld() override;
  // Every open packet's end becomes its mark.
  void markWritten() override;
  // Cuts every open packet back to its last mark.
  void cutBack() override;
  // Empties the registry (closing every open packet) and fills it again
  // from the packets lying in the work directory.
  void reloadPacketRegistry();
  // The PACK command.
  void packOutbound();

 private:
  // The entry of this key with its packet open; a new packet when there is
  // none. Null (reported) when the packet cannot be opened or created.
  OutboundPacket* openOutboundPacket(const NetAddr& origin, const NetAddr& dest, std::string_view password,
                                     char flavour, PacketKind kind);
  // The registry rebuilt from the work directory, leaving out the files of
  // skip (the ones a PACK has tried already). A packet the record names as
  // it stands is registered from its header; every other one is read whole
  // and repaired.
  void rebuildRegistry(const std::set<std::string>* skip);
  // Closes every open packet of the registry and empties it.
  void closeRegistry();
  // Where the record of whole packets is kept; "" (none kept) without a
  // state directory.
  std::string recordPath() const;
  // What the record names, read once; its packets join those known whole.
  const WholePackets& recorded();
  // Before the file packet is changed: it is no longer known whole, and
  // leaves the record. False (reported) when the record still names it,
  // having been neither rewritten nor removed: then it must not be changed.
  bool leaveRecord(const std::string& packet);
  // The file path was closed whole: its stamp joins those known whole.
  void noteWhole(const std::string& path);
  // The record made to name what is known whole, when it names otherwise.
  void keepRecord();
  // A file whose header cannot be read is renamed aside once.
  void setAside(const std::string& path);
  // The outbound and the work directory are there; otherwise the failure is
  // reported, once per command, and false returned.
  bool outboundUsable();
  // Logs a failure at level 0 unless it was logged in this command already.
  void reportOnce(const std::string& text);

  const SystemConfig& iCfg;
  std::unique_ptr<PacketRegistry> iRegistry;
  std::set<std::string> iReported;  // this command's failures, already logged
  std::set<std::string> iSetAside;  // files of the run that could not be set aside
  std::set<std::string> iNoticed;   // work files whose trouble the run has logged
  // The next counter for a work-directory name: names are never reused in
  // a run, so the clock needs no waiting for.
  unsigned long iNextCounter = 0;
  // Work packets (bare names) whole as they stand, with their stamps: as
  // the record named them or this run found or closed them; one opened for
  // writing is not among them.
  WholePackets iWhole;
  WholePackets iRecorded;  // what the record on disk names
  bool iRecordRead = false;
  bool iRecordUnknown = false;  // there, but not readable: it goes before any change
  bool iBuffered = false;
  size_t iHoldLimit = PacketFile::kWriteAlign;  // per open packet, buffered
};

}  // namespace qv
