/*
 * Takes the packets of an inbound directory through tossing and then decides what becomes of each
 * file. tossDirectory() lists the packets, has each one tossed and records the result in the
 * session. At a flush point the session returns a verdict for each packet, and carryOut() deletes
 * the file, sets it aside or leaves it. That order matters: a packet is not removed here until the
 * outcome of writing its messages is known. Results add up in iTally until takeTally() collects
 * them.
 */
#include "toss/inbound.h"

#include <cstdio>
#include <vector>

#include "addr/filenames.h"
#include "config/areas.h"
#include "config/sysconfig.h"
#include "platform/env.h"
#include "platform/freename.h"
#include "log/log.h"

namespace qv {

namespace {

constexpr const char* kProbeName = "quorvel.probe";

// Whether files can be created and deleted in dir: a packet tossed there
// must be deletable afterwards.
bool canDeleteIn(const std::string& dir) {
  Env& env = Env::get();
  const std::string probe = joinPath(dir, kProbeName);
  env.remove(probe);  // left by a run that was killed here
  // Both steps must succeed. A directory that lets files be created but not deleted would have its
  // packets tossed again on each run.
  return env.createExclusive(probe).isOk() && env.remove(probe);
}

}  // namespace

// The session belongs to the same writer the tosser uses, so flushing it covers what the tosser
// wrote.
Inbound::Inbound(SystemConfig& cfg, AreaWriter& writer)
    : iCfg(cfg), iSession(writer.session()), iTosser(cfg, writer), iUnpacker(cfg) {}

void Inbound::setAside(const std::string& path) {
  std::string to;
  // Only a rename that worked is counted; a failed one leaves just the log line.
  if (moveAside(path, inboundAsideName, &to)) {
    logMessage(0, "Paket %s renamed to %s.", path.c_str(), to.c_str());
    ++iTally.iSetAside;
  } else {
    logMessage(0, "Unable to rename '%s'.", path.c_str());
  }
}

// Hands over the counts and starts again from zero, so each result is reported once. Files the
// unpacker set aside are added in.
TossTally Inbound::takeTally() {
  TossTally t = iTally;
  t.iSetAside += iUnpacker.takeSetAside();
  iTally = TossTally();
  return t;
}

// iKeep runs parallel to iPlaced but may be shorter; messages past its end count as written. With
// three messages and iKeep {false, true}, the first and third are counted.
void Inbound::count(const PacketVerdict& verdict) {
  const TossedPacket& tossed = verdict.iPacket;
  for (size_t i = 0; i < tossed.iPlaced.size(); ++i) {
    const PlacedMessage& m = tossed.iPlaced[i];
    // One whose store was lost is for the next run.
    if (i < verdict.iKeep.size() && verdict.iKeep[i]) continue;
    // A duplicate counts as one wherever it went, dropped too.
    if (m.iDuplicate) {
      ++iTally.iDupes;
      continue;
    }
    // Comes after the duplicate test, because a dropped duplicate may have no area and must still
    // be counted.
    if (!m.iArea) continue;
    switch (m.iArea->iKind) {
      case AreaKind::NET: ++iTally.iNetmail; break;
      case AreaKind::DUPE: ++iTally.iDupes; break;
      case AreaKind::BAD: ++iTally.iBad; break;
      case AreaKind::ECHO:
      case AreaKind::LOCAL: ++iTally.iEchomail; break;
    }
    iTally.iForwarded += m.iLinkCount;
  }
}

void Inbound::tossDirectory(const std::optional<std::string>& dir, InboundKind kind) {
  if (!dir) return;
  Env& env = Env::get();
  // Names are gathered before any tossing, so files that appear during the toss are not visited in
  // this call.
  std::vector<std::string> packets;
  for (const DirEntry& e : env.listDir(*dir)) {
    if (!e.isFile) {
      // Links and special files are not ours to open.
      const std::string path = joinPath(*dir, e.name);
      // insert() reports whether the path is new, which keeps repeated scans from logging it
      // again.
      if (isPacketName(e.name) && iNotRegularSaid.insert(path).second)
        logMessage(0, "'%s' is not a regular file, skipped", printable(path).c_str());
      continue;
    }
    if (isPacketName(e.name)) packets.push_back(e.name);
    // What a killed toss left while keeping the rest of a packet; the
    // packet itself is still there.
    else if (isRestPacketName(e.name)) env.remove(joinPath(*dir, e.name));
  }
  if (packets.empty()) return;
  if (!canDeleteIn(*dir)) {
    logMessage(0, "Unable to toss the packets in '%s': its packets could not be deleted there.", dir->c_str());
    return;
  }
  // Buffered: what the packets give is written out at the flush points.
  iSession.setBuffered(true);
  iTosser.forgetAreas();
  for (const std::string& name : packets) {
    const std::string path = joinPath(*dir, name);
    // PacketPause 0 does not wait at all.
    if (iCfg.iPacketPause > 0) env.sleepMs(iCfg.iPacketPause);
    TossedPacket tossed = iTosser.tossPacket(path, kind);
    // Not recorded, so it gets no verdict and its file is not touched here.
    if (tossed.iResult == PacketResult::kLeft) continue;
    // Copied first, because the next line moves tossed away.
    const bool stopped = tossed.iStopped;
    iSession.record(std::move(tossed));
    // A stopped packet is flushed at once, before the next packet is tossed.
    if (stopped || iSession.flushDue()) flushPoint();
  }
  // Settles the packets recorded since the last flush point, before buffering is turned off.
  flushPoint();
  iSession.setBuffered(false);
}

void Inbound::flushPoint() {
  for (const PacketVerdict& v : iSession.flush()) carryOut(v);
}

void Inbound::carryOut(const PacketVerdict& verdict) {
  const TossedPacket& tossed = verdict.iPacket;
  const char* path = tossed.iPath.c_str();
  const std::string why = verdict.iWhy.message();
  switch (verdict.iKind) {
    case PacketVerdict::Kind::kKeepWhole:
      logMessage(0, "Unable to write out what packet '%s' gave (%s); it stays for the next run.", path, why.c_str());
      // Returns before count(), since the next run will toss the packet and count its messages
      // then.
      return;
    case PacketVerdict::Kind::kKeepRest: {
      std::string rest;
      // The rest must be saved before the original may go. If that fails, the packet stays and
      // nothing is counted.
      if (!keepRest(tossed, verdict.iKeep, &rest)) {
        if (tossed.iStopped)
          logMessage(0, "Unable to keep message %u and after of packet '%s' (%s); the packet stays as it is.",
                     tossed.iCount, path, why.c_str());
        else
          logMessage(0,
                     "Unable to keep what packet '%s' gave that was not written out (%s); the packet stays as it is.",
                     path, why.c_str());
        return;
      }
      if (tossed.iStopped)
        logMessage(0, "Packet '%s' stopped at message %u (%s); it and the rest are kept in '%s'.", path,
                   tossed.iCount, why.c_str(), rest.c_str());
      else
        logMessage(0, "Messages of packet '%s' were not written out (%s); they are kept in '%s'.", path, why.c_str(),
                   rest.c_str());
      break;
    }
    case PacketVerdict::Kind::kDone:
      break;
  }
  // Counted before the file is dealt with, so the message counts hold even if the delete fails.
  count(verdict);
  if (tossed.iResult != PacketResult::kTossed) {
    setAside(tossed.iPath);
  } else if (!Env::get().remove(tossed.iPath)) {
    logMessage(0, "Unable to delete '%s'.", path);
    // Renamed instead, so that messages already written are not tossed again from the same packet
    // name. Such a packet counts as set aside, not in iPackets.
    setAside(tossed.iPath);
  } else {
    ++iTally.iPackets;
  }
}

}  // namespace qv
