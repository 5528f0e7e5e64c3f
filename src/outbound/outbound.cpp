#include "outbound/outbound.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/areas.h"
#include "config/sysconfig.h"
#include "outbound/handover.h"
#include "outbound/outpacket.h"
#include "outbound/ownaddr.h"
#include "platform/env.h"
#include "platform/freename.h"
#include "platform/paths.h"
#include "log/log.h"
#include "msgbase/msgid.h"

namespace qv {

namespace {

char flavourOf(uint32_t attr) {
  if (attr & 0x0002) return 'C';
  if (attr & 0x0200) return 'H';
  return 'O';
}

const char* flavourWord(char flavour) {
  switch (flavour) {
    case 'C': return "CRASH";
    case 'H': return "HOLD";
    default: return "NORMAL";
  }
}

// One packet for PACK to hand over.
struct Job {
  std::string iFile;
  NetAddr iDestination;
  char iFlavour;
  PacketKind iKind;
};

bool contains(const std::vector<NetAddr>& list, const NetAddr& addr) {
  for (const NetAddr& a : list) {
    if (a.isEqual(addr)) return true;
  }
  return false;
}

}  // namespace

Outbound::Outbound(const SystemConfig& cfg) : iCfg(cfg), iRegistry(std::make_unique<PacketRegistry>()) {}

Outbound::~Outbound() {
  closeRegistry();
  keepRecord();
}

std::string Outbound::recordPath() const {
  return iCfg.iStateDir ? joinPath(*iCfg.iStateDir, kWholeRecordFile) : std::string();
}

const WholePackets& Outbound::recorded() {
  if (iRecordRead) return iRecorded;
  iRecordRead = true;
  // Without a state directory no record is kept: every packet is read whole.
  const std::string path = recordPath();
  if (path.empty()) return iRecorded;
  Status read = readWholeRecord(path, handOverPlace(iCfg).iWorkDir, &iRecorded);
  if (!read && read.code() != Status::Code::kNotFound) {
    // A file that cannot be read may still name packets for all this run
    // can tell: it goes before any packet is changed.
    iRecordUnknown = read.code() == Status::Code::kCorrupt;
    logMessage(1, "%s; every work packet is read whole", read.message().c_str());
  }
  // What this run closed whole itself is newer.
  for (const auto& known : iRecorded) iWhole.insert(known);
  return iRecorded;
}

bool Outbound::leaveRecord(const std::string& packet) {
  std::string name;
  splitPath(packet, nullptr, &name);
  recorded();
  iWhole.erase(name);
  if (!iRecordUnknown && !iRecorded.count(name)) return true;
  const std::string path = recordPath();
  WholePackets rest = iRecorded;
  rest.erase(name);
  if (storeWholeRecord(path, handOverPlace(iCfg).iWorkDir, rest)) {
    iRecorded = std::move(rest);
  } else if (removeWholeRecord(path)) {
    iRecorded.clear();
  } else {
    reportOnce("Unable to write or remove '" + path + "'");
    return false;
  }
  iRecordUnknown = false;
  return true;
}

void Outbound::noteWhole(const std::string& path) {
  PacketStamp stamp;
  if (!stampOf(path, &stamp)) return;
  std::string name;
  splitPath(path, nullptr, &name);
  iWhole[name] = stamp;
}

void Outbound::keepRecord() {
  // A run that never looked at the work directory (one of SENDs only, which
  // holds no run lock) leaves the record to the run that does.
  const std::string path = recordPath();
  if (path.empty() || !iRecordRead) return;
  HandOverPlace place = handOverPlace(iCfg);
  if (!place.iNames.configured() || !Env::get().isDirectory(place.iWorkDir)) return;
  recorded();
  if (!iRecordUnknown && iWhole == iRecorded) return;
  // A record not replaced names less than it might: the next run reads
  // more, and misses nothing.
  if (storeWholeRecord(path, place.iWorkDir, iWhole)) {
    iRecorded = iWhole;
    iRecordUnknown = false;
  }
}

void Outbound::closeRegistry() {
  for (PacketRegistryIterator it(*iRegistry); it.valid(); it.next()) {
    OutboundPacket& entry = *it.current();
    const bool whole = entry.iPacket.isOpen() ? entry.iPacket.close() : entry.iClosedWhole;
    if (whole) noteWhole(entry.iFileName);
  }
  iRegistry->clear();
}

void Outbound::reportOnce(const std::string& text) {
  if (iReported.insert(text).second) logMessage(0, "%s", text.c_str());
}

bool Outbound::outboundUsable() {
  HandOverPlace place = handOverPlace(iCfg);
  if (!place.iNames.configured()) {
    reportOnce("No outbound configured");
    return false;
  }
  if (!Env::get().isDirectory(place.iWorkDir)) {
    // Once a run: a run started in the wrong directory is told of it.
    if (iNoticed.insert(place.iWorkDir).second)
      logMessage(0, "Work directory '%s' does not exist", place.iWorkDir.c_str());
    return false;
  }
  return true;
}

Status Outbound::writeToOutbound(const PackedMessage& msg, const Area& area, const NetAddr& dest, PacketKind kind) {
  if (!iCfg.iOutbound || iCfg.iOutbound->empty()) {
    reportOnce("No outbound configured");
    return Status::error(Status::Code::kInvalid, "No outbound configured");
  }
  // The own address shown to the destination; a link's own setting wins
  // over the area's, which wins over the AKA choice.
  NetAddr origin = chooseAka(iCfg, dest);
  const Node* link = findNode(iCfg.iLinks, dest);
  if (link && link->iOwnAddress.isValid())
    origin = link->iOwnAddress;
  else if (area.iAka.isValid())
    origin = area.iAka;
  const int64_t limit = link ? int64_t(link->iPacketSizeLimit) : int64_t(iCfg.iMaxPktSize);
  const std::string_view password = link ? std::string_view(link->iPacketPassword) : std::string_view();
  const char flavour = flavourOf(msg.iHeader.iAttr);
  consoleLine({flavourWord(flavour)});

  OutboundPacket* entry = openOutboundPacket(origin, dest, password, flavour, kind);
  while (entry && limit > 0 && static_cast<int64_t>(entry->iPacket.size() / 1024) >= limit) {
    // Full: a link gets it in a bundle at once; for any other destination
    // it waits in the work directory for the next PACK. A packet that
    // cannot be completed stays registered (the next run repairs it) and
    // the copy is not written.
    const std::string full = entry->iFileName;
    if (!entry->iPacket.close()) return Status::error(Status::Code::kIoError, "Cannot write packet " + full);
    noteWhole(full);
    iRegistry->remove(OutboundPacket(origin, dest, flavour, kind));
    if (link) {
      std::string keptAs;
      packIntoBundle(handOverPlace(iCfg), link->iAddress, full, flavour, &keptAs);
    }
    entry = openOutboundPacket(origin, dest, password, flavour, kind);
  }
  if (!entry) {
    return Status::error(Status::Code::kIoError, "No packet for " + dest.toString() + " could be opened");
  }
  if (!writePackedMessage(entry->iPacket, msg)) {
    return Status::error(Status::Code::kIoError, "Cannot write packet " + entry->iFileName);
  }
  if (!iCfg.iOutboundCache) {
    if (!entry->iPacket.close()) return Status::error(Status::Code::kIoError, "Cannot write packet " + entry->iFileName);
    // Its stamp is taken when the registry is emptied, not at every copy.
    entry->iClosedWhole = true;
  }
  // No yield after each copy: the scheduler shares the processor anyway,
  // and a yield per copy cost a fifth of the writing time.
  return Status::ok();
}

OutboundPacket* Outbound::openOutboundPacket(const NetAddr& origin, const NetAddr& dest, std::string_view password,
                                             char flavour, PacketKind kind) {
  Env& env = Env::get();
  OutboundPacket key(origin, dest, flavour, kind);
  if (OutboundPacket* found = iRegistry->find(key)) {
    if (!found->iPacket.isOpen()) {
      if (!found->iLeftRecord && !leaveRecord(found->iFileName)) return nullptr;
      found->iLeftRecord = true;
      found->iClosedWhole = false;
      if (!found->iPacket.openForWriting(found->iFileName)) {
        if (outboundUsable()) reportOnce("Unable to open packet '" + found->iFileName + "'");
        return nullptr;
      }
      found->iPacket.setPassword(password);
      static_cast<void>(found->iPacket.setBuffered(isBuffered(), iHoldLimit));  // nothing is held yet
    }
    return found;
  }

  const std::string workDir = handOverPlace(iCfg).iWorkDir;
  unsigned long counter = static_cast<unsigned long>(env.now());
  if (counter < iNextCounter) counter = iNextCounter;
  // With a state file each name tried is the next of the system's numbers,
  // kept there before the name is used: names move forward across runs
  // (two bundles made in one second carry packets of different names, and
  // a receiver unpacking both into one directory loses neither).
  const std::string stateFile = iCfg.iStateDir ? joinPath(*iCfg.iStateDir, kPacketNumberFile) : std::string();
  Status kept;
  unsigned long number = counter;  // of the name tried last
  // Claimed by an exclusive creation: what lies under a name already, a
  // planted link included, is never opened.
  FreeName claimed;
  Status made = createFreeName(
      [&](int n) {
        number = counter + static_cast<unsigned long>(n);
        if (!stateFile.empty()) {
          uint32_t serial = 0;
          kept = nextMsgIdSerial(stateFile, &serial);
          if (!kept) return std::string();
          number = serial;
        }
        return joinPath(workDir, workPacketName(number, flavour, kind));
      },
      &claimed);
  const std::string& name = claimed.iName;
  if (!kept) {
    reportOnce("Unable to keep the packet numbers: " + kept.message());
    return nullptr;
  }
  if (!made) {
    const int error = made.sysError() ? made.sysError() : EEXIST;
    if (outboundUsable()) reportOnce("Unable to create packet '" + name + "': " + std::strerror(error));
    return nullptr;
  }
  iNextCounter = number + 1;
  // A name the record still gives an older file is taken from it first.
  if (!leaveRecord(name)) {
    env.remove(name);
    return nullptr;
  }

  auto entry = std::make_unique<OutboundPacket>(origin, dest, flavour, kind);
  entry->iFileName = name;
  entry->iLeftRecord = true;
  PacketFile& pkt = entry->iPacket;
  pkt.newHeader();
  pkt.setOrigin(origin);
  pkt.setDestination(dest);
  pkt.setPassword(password);
  if (!pkt.openForWriting(name)) {
    env.remove(name);
    reportOnce("Unable to create packet '" + name + "'");
    return nullptr;
  }
  static_cast<void>(pkt.setBuffered(isBuffered(), iHoldLimit));  // nothing is held yet
  OutboundPacket* raw = entry.get();
  iRegistry->insert(std::move(entry));
  return raw;
}

bool Outbound::isBuffered() const { return iBuffered && iCfg.iOutboundCache != 0; }

Status Outbound::setBuffered(bool on, size_t perPacketLimit) {
  Status st;
  if (!on)
    st = flush();
  else if (perPacketLimit != iHoldLimit)
    st = writeHeld();  // held by the old limit's measure; the marks stay
  iBuffered = on;
  iHoldLimit = perPacketLimit;
  // Nothing is held now, so no packet has anything to write here.
  for (PacketRegistryIterator it(*iRegistry); it.valid(); it.next())
    static_cast<void>(it.current()->iPacket.setBuffered(isBuffered(), iHoldLimit));
  return st;
}

// Written out first, marked only once all went (markWritten): a packet that
// failed takes the others back with it.
Status Outbound::writeHeld() {
  for (PacketRegistryIterator it(*iRegistry); it.valid(); it.next()) {
    OutboundPacket& entry = *it.current();
    if (!entry.iPacket.isOpen()) continue;
    Status written = entry.iPacket.writeHeld();
    if (!written) {
      cutBack();
      return Status::error(Status::Code::kIoError, "Cannot write packet " + entry.iFileName, written.sysError());
    }
  }
  return Status::ok();
}

void Outbound::markWritten() {
  for (PacketRegistryIterator it(*iRegistry); it.valid(); it.next())
    if (it.current()->iPacket.isOpen()) it.current()->iPacket.markWritten();
}

void Outbound::cutBack() {
  for (PacketRegistryIterator it(*iRegistry); it.valid(); it.next())
    if (it.current()->iPacket.isOpen()) it.current()->iPacket.cutBack();
}

void Outbound::reloadPacketRegistry() {
  rebuildRegistry(nullptr);
  iReported.clear();
}

void Outbound::setAside(const std::string& path) {
  if (iSetAside.count(path)) return;
  std::string aside;
  if (moveAside(path, workAsideName, &aside)) {
    logMessage(0, "Packet %s has no readable header, renamed to %s", path.c_str(), aside.c_str());
    return;
  }
  iSetAside.insert(path);
  logMessage(0, "Packet %s has no readable header and cannot be renamed aside", path.c_str());
}

void Outbound::rebuildRegistry(const std::set<std::string>* skip) {
  closeRegistry();
  HandOverPlace place = handOverPlace(iCfg);
  if (!place.iNames.configured()) return;
  Env& env = Env::get();
  const std::string& workDir = place.iWorkDir;
  if (!env.isDirectory(workDir)) return;
  recorded();
  recoverHandOvers(place);
  // The packets found whole now; what is known of one not looked at stays.
  WholePackets found;
  // One reader for the headers, so that its buffer is made once.
  PacketFile header;

  // Listed without following links; only regular files are packets.
  std::vector<DirEntry> entries = env.listDir(workDir);
  for (PacketKind kind : {PacketKind::kBundled, PacketKind::kBare}) {
    for (const DirEntry& e : entries) {
      char flavour;
      PacketKind k;
      if (!parseWorkPacketName(e.name, &flavour, &k) || k != kind) continue;
      const std::string path = joinPath(workDir, e.name);
      if (!e.isFile) {
        if (iNoticed.insert(path).second) logMessage(0, "'%s' is a link or not a regular file, not used", path.c_str());
        continue;
      }
      const auto known = iWhole.find(e.name);
      if (iSetAside.count(path) || (skip && skip->count(path))) {
        if (known != iWhole.end()) found.insert(*known);
        continue;
      }
      PacketStamp stamp;
      if (known != iWhole.end() && stampOf(path, &stamp) && stamp == known->second) {
        // Closed whole and not changed since: the header is all it takes.
        if (header.openForReading(path)) {
          auto entry = std::make_unique<OutboundPacket>(header.origin(), header.destination(), flavour, kind);
          header.close();
          entry->iFileName = path;
          found.insert(*known);
          iRegistry->insert(std::move(entry));
          continue;
        }
      }
      const int64_t size = env.fileSize(path);
      // A run killed between creating a packet and writing its header
      // leaves it empty: nothing was ever in it.
      if (size == 0 && env.remove(path)) {
        logMessage(1, "Work packet %s was empty, removed", path.c_str());
        continue;
      }
      if (size < static_cast<int64_t>(kPacketHeaderSize)) {
        setAside(path);
        continue;
      }
      // Opening for writing also repairs a packet a killed run left open:
      // cut back to its last whole message, then closed with a terminator.
      if (!leaveRecord(path)) continue;
      PacketFile pkt;
      if (!pkt.openForWriting(path)) {
        if (iNoticed.insert(path).second) logMessage(0, "Unable to open packet '%s'", path.c_str());
        continue;
      }
      auto entry = std::make_unique<OutboundPacket>(pkt.origin(), pkt.destination(), flavour, kind);
      // One that could not be completed (the close says so) is not handed
      // over: it waits in the work directory for a run that can.
      if (!pkt.close()) continue;
      if (stampOf(path, &stamp)) found[e.name] = stamp;
      entry->iFileName = path;
      // A second file of the same key waits in the work directory.
      iRegistry->insert(std::move(entry));
    }
  }
  iWhole = std::move(found);
  keepRecord();
}

// The PACK command: every finished packet of the work directory to the
// mailer, bare or in a bundle.
void Outbound::packOutbound() {
  uint32_t bundles = 0, bare = 0;  // listed, for the summary line
  auto summary = [&] { logMessage(1, "Pack: bundles %u, bare packets %u", bundles, bare); };
  if (!outboundUsable()) {
    summary();
    return;
  }
  const HandOverPlace place = handOverPlace(iCfg);
  // The registry holds one file per key, and a split leaves several: the
  // rounds go on until no file is left that this PACK has not tried, and
  // each is tried once, so a packet that always fails is not tried for ever.
  std::set<std::string> tried;
  // The mailer holds a node's busy flag for its whole session: after one
  // wait in vain the node is left alone for the rest of this PACK.
  std::vector<NetAddr> busy;
  for (;;) {
    rebuildRegistry(&tried);
    std::vector<Job> jobs;
    for (PacketRegistryIterator it(*iRegistry); it.valid(); it.next()) {
      const OutboundPacket* p = it.current();
      jobs.push_back(Job{p->iFileName, p->iDestination, p->iFlavour, p->iKind});
    }
    if (jobs.empty()) break;
    for (const Job& job : jobs) {
      tried.insert(job.iFile);
      if (contains(busy, job.iDestination)) continue;
      const Node* link = findNode(iCfg.iLinks, job.iDestination);
      std::string keptAs;
      HandOver result;
      if (!link) {
        result = moveToOutbound(place, job.iDestination, job.iFile, job.iFlavour, '^', &keptAs);
      } else if (job.iKind == PacketKind::kBare) {
        consolePrintf("Leave Mail for %s\n", job.iDestination.toString().c_str());
        result = moveToOutbound(place, link->iAddress, job.iFile, job.iFlavour, '^', &keptAs);
      } else {
        consolePrintf("Packing for %s\n", job.iDestination.toString().c_str());
        result = packIntoBundle(place, link->iAddress, job.iFile, job.iFlavour, &keptAs);
      }
      if (!keptAs.empty()) tried.insert(keptAs);
      if (result == HandOver::kDone) ++(link && job.iKind != PacketKind::kBare ? bundles : bare);
      if (result == HandOver::kBusy) {
        busy.push_back(job.iDestination);
        logMessage(0, "%s is busy, its mail waits for the next PACK", job.iDestination.toString().c_str());
      }
    }
  }
  reloadPacketRegistry();
  summary();
}

}  // namespace qv
