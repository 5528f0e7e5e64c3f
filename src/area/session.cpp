#include "area/session.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/openbase.h"
#include "platform/env.h"

namespace qv {

namespace {

bool keepsHighWater(AreaKind kind) {
  return kind == AreaKind::ECHO || kind == AreaKind::BAD || kind == AreaKind::DUPE;
}

// A base that could not be opened or created may open later when the
// library says its disk is full, or names a host error that passes; it
// never will when it is damaged or refused.
Status openFailure(const Status& why) {
  if (why.code() == Status::Code::kNoSpace || why.code() == Status::Code::kBusy) return why;
  if (why.code() == Status::Code::kIoError && passingHostError(why.sysError())) return why;
  return Status::error(Status::Code::kInvalid, why.message(), why.sysError());
}

// What a base holds open (its data file and its index), and what the rest
// of a run may open beside the bases: the standard streams, the log,
// outbound and rest packets, a base's journal, directory searches.
constexpr int kFilesPerBase = 2;
constexpr int kFilesForTheRest = 64;

bool tooManyOpenFiles(const Status& st) { return st.sysError() == EMFILE || st.sysError() == ENFILE; }

Status busy(const Area& area) {
  return Status::error(Status::Code::kBusy, "the message base " + area.iPath + " is locked by another program");
}

}  // namespace

WriteSession::WriteSession(SystemConfig& cfg, const HoldLimits& limits)
    : iCfg(cfg), iLimits(limits), iOutbound(std::make_unique<Outbound>(cfg)) {}

WriteSession::~WriteSession() {
  close();
  iOutbound.reset();
}

std::string WriteSession::baseKey(const Area& area) const {
  std::string full = fullPath(area.iPath);
  if (full.empty()) full = area.iPath;
  return std::to_string(static_cast<int>(area.iBaseType)) + ':' + full;
}

WriteSession::OpenBase* WriteSession::openBaseOf(const Area& area) {
  auto at = iAreas.find(&area);
  return at == iAreas.end() ? nullptr : at->second;
}

MsgArea* WriteSession::base(const Area& area) {
  OpenBase* open = openBaseOf(area);
  if (!open) return nullptr;
  open->iLastUse = ++iUseClock;
  return open->iBase.get();
}

bool WriteSession::isUnavailable(const Area& area) const {
  if (iUnavailable.empty()) return false;
  auto at = iAreas.find(&area);
  return iUnavailable.count(at != iAreas.end() ? at->second->iKey : baseKey(area)) != 0;
}

bool WriteSession::isLocked(const Area& area) const {
  auto at = iAreas.find(&area);
  return at != iAreas.end() && at->second->iLockers.count(&area) != 0;
}

Status WriteSession::openArea(const Area& area) {
  if (OpenBase* open = openBaseOf(area)) {
    open->iLastUse = ++iUseClock;
    notePacketBase(*open);
    return Status::ok();
  }
  const std::string key = baseKey(area);
  if (iUnavailable.count(key)) return busy(area);
  auto shared = iBases.find(key);
  if (shared == iBases.end()) {
    Env& env = Env::get();
    while (!roomForBase() && closeLeastUsed()) {
    }
    std::unique_ptr<MsgArea> base;
    Status st;
    for (;;) {
      env.raiseOpenFiles(kFilesPerBase);
      st = openBase(area.iPath, BaseOpenMode::kCreateIfMissing, area.iBaseType,
                    keepsHighWater(area.iKind) ? kEchoArea : 0, &base);
      if (st) break;
      env.lowerOpenFiles(kFilesPerBase);
      // Files this process does not count took the room: the bases go first.
      if (!tooManyOpenFiles(st) || !closeLeastUsed()) break;
    }
    if (!st) {
      if (tooManyOpenFiles(st))
        return Status::error(Status::Code::kIoError, area.iPath + ": too many open files", st.sysError());
      return openFailure(st);
    }
    if (iBuffered) static_cast<void>(base->setBuffered(true, iLimits.iPerBase));  // turning it on cannot fail
    shared = iBases.emplace(key, OpenBase()).first;
    shared->second.iKey = key;
    shared->second.iBase = std::move(base);
  }
  shared->second.iUsers.insert(&area);
  shared->second.iLastUse = ++iUseClock;
  iAreas.emplace(&area, &shared->second);
  notePacketBase(shared->second);
  return Status::ok();
}

void WriteSession::notePacketBase(OpenBase& open) {
  if (iBuffered && iPacketFound.count(open.iKey) == 0) iPacketFound[open.iKey] = open.iBase->numMessages();
}

bool WriteSession::roomForBase() const {
  Env& env = Env::get();
  const int limit = env.openFileLimit();
  return limit < 0 || env.openFileCount() + kFilesPerBase + kFilesForTheRest <= limit;
}

bool WriteSession::closeLeastUsed() {
  // The one used last stays: its caller may still hold it.
  if (iBases.size() < 2) return false;
  // A loss waits for its flush point, where its packets get their verdict.
  if (iLostOutbound || !iLostBases.empty()) return false;
  // A base is let go only with nothing held: whatever waits anywhere is
  // written out, the copies before the messages.
  Status written = writeAll();
  if (!written) return false;
  settle(written, &iSettled);
  // What the packet in progress gave is out too, up to here.
  for (const auto& [key, found] : iPacketFound) {
    auto open = iBases.find(key);
    if (open != iBases.end()) iPacketOut[key] = open->second.iBase->numMessages() - found;
  }
  std::vector<std::pair<uint64_t, std::string>> byUse;
  for (const auto& [key, open] : iBases) byUse.emplace_back(open.iLastUse, key);
  std::sort(byUse.begin(), byUse.end());
  // A quarter at a time, so that a write point is not made for every base.
  const size_t closing = std::max<size_t>(1, byUse.size() / 4);
  for (size_t i = 0; i < closing && i + 1 < byUse.size(); ++i) {
    std::vector<const Area*> users(iBases.at(byUse[i].second).iUsers.begin(),
                                   iBases.at(byUse[i].second).iUsers.end());
    for (const Area* user : users) closeArea(*user);
  }
  return true;
}

Status WriteSession::openAndLock(const Area& area, bool* firstRefusal) {
  const bool known = firstRefusal && isUnavailable(area);
  Status st = openArea(area);
  if (st) st = lockArea(area);
  if (firstRefusal) *firstRefusal = !st && st.code() == Status::Code::kBusy && !known;
  return st;
}

Status WriteSession::lockArea(const Area& area) {
  OpenBase* open = openBaseOf(area);
  if (!open) return Status::error(Status::Code::kInvalid, "the area " + area.iTag + " is not open");
  if (open->iLockers.count(&area)) return Status::ok();
  const std::string& key = open->iKey;
  if (iUnavailable.count(key) == 0 && open->iBase->lock()) {
    open->iLockers.insert(&area);
    return Status::ok();
  }
  // Each caller says it in its own words; openAndLock() tells whether this
  // is the first time in the run.
  iUnavailable.insert(key);
  return busy(area);
}

ReplyIndex& WriteSession::replyIndex(const Area& area) {
  OpenBase& open = *openBaseOf(area);
  if (!open.iReplies) {
    open.iReplies = std::make_unique<ReplyIndex>();
    const std::string file = replyIndexFile(area.iPath);
    // What cannot be read starts empty; it is written anew at close.
    if (!loadReplyIndex(file, open.iReplies.get())) logMessage(0, "Unable to read '%s'.", file.c_str());
  }
  open.iReplyUsers.insert(&area);
  return *open.iReplies;
}

void WriteSession::closeArea(const Area& area) {
  auto at = iAreas.find(&area);
  if (at == iAreas.end()) return;
  OpenBase& open = *at->second;
  const std::string key = open.iKey;
  consolePrintf("Flushing \n");
  if (open.iReplyUsers.erase(&area) && open.iReplyUsers.empty()) {
    // Another area on the same base still adds to it; the last one writes it.
    consolePrintf("%u Mails\n", open.iReplies->count());
    const std::string file = replyIndexFile(area.iPath);
    if (open.iReplies->changed() && !saveReplyIndex(file, *open.iReplies))
      logMessage(0, "Unable to write '%s'.", file.c_str());
    open.iReplies.reset();
  }
  // Messages a toss held are written out at its flush points; one still
  // waiting is written now, and a failure said.
  if (Status st = flushBase(open); !st) {
    logMessage(0, "Unable to store message in area %s.", area.iTag.c_str());
    logMessage(1, "%s", st.message().c_str());
  }
  if (open.iLockers.erase(&area)) open.iBase->unlock();
  open.iUsers.erase(&area);
  iAreas.erase(at);
  if (open.iUsers.empty()) {
    open.iBase->close();
    Env::get().lowerOpenFiles(kFilesPerBase);
    iBases.erase(key);
  }
}

void WriteSession::close() {
  for (AreaListIterator it(iCfg.iEchoAreas); it.valid(); it.next()) closeArea(*it.current());
  for (AreaListIterator it(iCfg.iNetAreas); it.valid(); it.next()) closeArea(*it.current());
  if (iCfg.iDupeArea) closeArea(*iCfg.iDupeArea);
  if (iCfg.iBadArea) closeArea(*iCfg.iBadArea);
  // Areas no list names any more (the lists changed meanwhile).
  while (!iAreas.empty()) closeArea(*iAreas.begin()->first);
  // The next command reads the history again; nothing of it waits.
  if (iPackets.empty() && iSettled.empty()) iDupes.reset();
}

DupeHistory* WriteSession::dupes() {
  if (!iDupes && iCfg.iDupeHistory != 0) {
    const std::string file = iCfg.iStateDir ? joinPath(*iCfg.iStateDir, kDupeHistoryName) : std::string();
    iDupes = std::make_unique<DupeHistory>(file, iCfg.iDupeHistory);
    iDupes->load();
  }
  return iDupes.get();
}

void WriteSession::setBuffered(bool on) {
  iBuffered = on;
  // Off after a flush point there is nothing to write; a failure even so
  // has been said where it happened.
  static_cast<void>(iOutbound->setBuffered(on, iLimits.iPerPacket));
  for (auto& [key, open] : iBases) static_cast<void>(open.iBase->setBuffered(on, iLimits.iPerBase));
}

void WriteSession::cutBack() {
  iOutbound->cutBack();
  for (auto& [key, open] : iBases) {
    open.iBase->cutBack();
    open.iLinks.clear();
  }
}

void WriteSession::linkWhenWritten(const Area& area, uint32_t parentUid, uint32_t uid) {
  if (OpenBase* open = openBaseOf(area)) open->iLinks.push_back({&area, parentUid, uid});
}

Status WriteSession::flushBase(OpenBase& open) {
  Status st = open.iBase->flush();
  std::vector<OpenBase::Link> links = std::move(open.iLinks);
  open.iLinks.clear();
  if (!st) return st;
  for (const OpenBase::Link& l : links)
    if (!addReplyLink(*open.iBase, l.iParent, l.iReply))
      logMessage(0, "Unable to link a reply in area %s.", l.iArea->iTag.c_str());
  return st;
}

void WriteSession::outboundLost(const Status& why) {
  // Its packet went back to the last flush point, copies of earlier
  // messages with it: so does everything else.
  cutBack();
  iLostOutbound = true;
  if (iLossReason.isOk()) iLossReason = why;
}

void WriteSession::baseLost(const Area& area, const Status& why) {
  OpenBase* open = openBaseOf(area);
  // Its held replies went with what it held.
  if (open) open->iLinks.clear();
  iLostBases.insert(open ? open->iKey : baseKey(area));
  if (iLossReason.isOk()) iLossReason = why;
}

void WriteSession::record(TossedPacket tossed) {
  iInboundHeld += tossed.iSize;
  iPackets.push_back(std::move(tossed));
  iPacketsOut.push_back(std::move(iPacketOut));
  iPacketOut.clear();
  iPacketFound.clear();
}

// The copies first: a message is written out to its area only when its
// copies are out.
Status WriteSession::writeAll() {
  Status st = iOutbound->flush();
  if (!st) {
    outboundLost(st);
    return st;
  }
  for (auto& [key, open] : iBases) {
    Status written = flushBase(open);
    if (written) continue;
    iLostBases.insert(key);
    if (iLossReason.isOk()) iLossReason = written;
    if (st) st = written;
  }
  return st;
}

void WriteSession::settle(const Status& written, std::vector<PacketVerdict>* verdicts) {
  verdicts->reserve(verdicts->size() + iPackets.size());
  for (size_t i = 0; i < iPackets.size(); ++i)
    verdicts->push_back(verdict(std::move(iPackets[i]), written, iPacketsOut[i]));
  iPackets.clear();
  iPacketsOut.clear();
  iInboundHeld = 0;
  iLostOutbound = false;
  iLostBases.clear();
  iLossReason = Status::ok();
}

std::vector<PacketVerdict> WriteSession::flush() {
  std::vector<PacketVerdict> verdicts = std::move(iSettled);
  iSettled.clear();
  // After an outbound loss nothing more is written: what was held since
  // goes back too, as the packets that gave it stay (or keep it) for the
  // next run.
  Status st = iLostOutbound ? iLossReason : writeAll();
  if (iLostOutbound) cutBack();
  settle(st, &verdicts);
  if (iDupes) iDupes->settle(&verdicts);
  iPacketFound.clear();
  iPacketOut.clear();
  // The log's lines since the last flush point go out with the bases.
  flushLog();
  return verdicts;
}

PacketVerdict WriteSession::verdict(TossedPacket tossed, const Status& flushed, const WrittenOut& out) const {
  PacketVerdict v;
  // The messages a write point inside the packet wrote out: in each base,
  // the first as many as it counted there. Nothing takes them back.
  const size_t placed = tossed.iPlaced.size();
  std::vector<bool> isOut(placed, false);
  bool anyOut = false;
  if (!out.empty()) {
    std::map<std::string, uint32_t> seen;
    for (size_t i = 0; i < placed; ++i) {
      const Area* area = tossed.iPlaced[i].iArea;
      if (!area) continue;
      const std::string key = baseKey(*area);
      auto at = out.find(key);
      if (at != out.end() && seen[key]++ < at->second) isOut[i] = anyOut = true;
    }
  }
  if (tossed.gave() && iLostOutbound && !anyOut) {
    // Everything it gave went back with the outbound: the next run tosses
    // it again, whole.
    v.iKind = PacketVerdict::Kind::kKeepWhole;
    v.iWhy = iLossReason;
    v.iPacket = std::move(tossed);
    return v;
  }
  // What an area could not write out is kept, with what came after a stop;
  // after an outbound loss, what came after the write point, whose copies
  // went back as well.
  v.iKeep.assign(placed, false);
  bool lost = false;
  for (size_t i = 0; i < placed; ++i) {
    if (isOut[i]) continue;
    PlacedMessage& m = tossed.iPlaced[i];
    if (iLostOutbound) {
      m.iLinkCount = 0;
      v.iKeep[i] = lost = true;
    } else if (m.iArea && !iLostBases.empty() && iLostBases.count(baseKey(*m.iArea))) {
      v.iKeep[i] = lost = true;
    }
  }
  if (iLostOutbound) tossed.iStop.iLinkCount = 0;
  if (lost || tossed.iStopped) {
    v.iKind = PacketVerdict::Kind::kKeepRest;
    v.iWhy = tossed.iStopped ? tossed.iStopReason : iLostOutbound ? iLossReason : flushed;
  }
  v.iPacket = std::move(tossed);
  return v;
}

}  // namespace qv
