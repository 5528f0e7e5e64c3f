#include "scan/export.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "area/dupehistory.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "outbound/outbound.h"
#include "packet/pktmsg.h"
#include "scan/walkopen.h"

namespace qv {

namespace {

// The longest area tag an exported copy carries in its AREA line.
constexpr size_t kExportTagMax = 35;
// Messages whose copies wait in the outbound's buffers before they are
// handed to the system together and the messages marked: the most a run
// killed in between sends twice per area.
constexpr size_t kBatch = 64;

bool wantsExport(uint32_t attr) {
  return !(attr & kAttrScanned) && (attr & kAttrLocal) && !(attr & kAttrSent);
}

std::string field(const char* text, size_t size) { return printable(std::string(text, strnlen(text, size))); }

// One area's walk from its high-water mark.
class AreaExport {
 public:
  AreaExport(WriteSession& session, const Area& area, MsgArea& base, ExportTally& tally)
      : iOutbound(session.outbound()), iDupes(session.dupes()), iArea(area), iBase(base), iTally(tally) {
    iMsg.iAreaTag = area.iTag.substr(0, kExportTagMax);
  }

  void run();

 private:
  // A message whose copies are written and whose mark waits for them.
  struct Written {
    std::unique_ptr<MsgHandle> iHandle;
    uint32_t iNumber = 0;
    MsgHeader iMarked;
    uint64_t iKey = 0;  // with the duplicate check
  };

  // False when the walk must stop (the outbound failed).
  bool exportMessage(std::unique_ptr<MsgHandle> handle, uint32_t number, const MsgHeader& header);
  bool readMessage(MsgHandle& handle);
  // Hands the batch's copies to the system, then marks its messages.
  bool commit();
  void unreadable(uint32_t number);
  // A batch taken back may hold messages before one left already.
  void leave(uint32_t number) {
    if (iFirstLeft == 0 || number < iFirstLeft) iFirstLeft = number;
    ++iTally.iLeft;
  }

  Outbound& iOutbound;
  DupeHistory* iDupes;
  const Area& iArea;
  MsgArea& iBase;
  ExportTally& iTally;
  PackedMessage iMsg;
  std::string iControl;
  std::vector<NetAddr> iForward;
  std::vector<Written> iBatch;
  // The first message left for the next run: the mark stays before it.
  uint32_t iFirstLeft = 0;
};

void AreaExport::run() {
  const uint32_t mark = iBase.highWater();
  uint32_t last = mark;  // the last message looked at
  bool goOn = true;
  for (uint32_t n = mark + 1; goOn && n <= iBase.numMessages(); ++n) {
    const uint32_t count = iBase.numMessages();
    std::unique_ptr<MsgHandle> h;
    if (!iBase.openMessage(MsgOpenMode::kRead, long(n), &h)) {
      // Another program removed it (*.MSG): the one after it has its number now.
      if (iBase.numMessages() < count) {
        --n;
        continue;
      }
      unreadable(n);
      continue;
    }
    last = n;
    MsgHeader header;
    if (!h->read(&header, 0, 0, nullptr, 0, nullptr, nullptr)) {
      unreadable(n);
      continue;
    }
    if (!wantsExport(header.iAttr)) continue;
    goOn = exportMessage(std::move(h), n, header);
    // Written through, a copy is with the system already: its mark follows
    // at once.
    if (goOn && (iBatch.size() >= kBatch || !iOutbound.isBuffered())) goOn = commit();
  }
  // What the walk wrote before it stopped is marked all the same.
  commit();
  // Written only when it moves: a SCAN that found nothing new writes no base.
  const uint32_t newMark = iFirstLeft != 0 ? iFirstLeft - 1 : last;
  if (newMark > mark && !iBase.setHighWater(newMark))
    logMessage(0, "Unable to set the high-water mark of area %s", iArea.iTag.c_str());
}

void AreaExport::unreadable(uint32_t number) {
  logMessage(0, "Unable to read message %u of area %s, skipped; 'qvbase check %s' shows what is wrong with it",
             unsigned(number), iArea.iTag.c_str(), iArea.iPath.c_str());
  leave(number);
}

bool AreaExport::readMessage(MsgHandle& h) { return readStoredText(h, iMsg, iControl); }

bool AreaExport::exportMessage(std::unique_ptr<MsgHandle> h, uint32_t number, const MsgHeader& header) {
  if (!readMessage(*h)) {
    unreadable(number);
    return true;
  }
  iMsg.iHeader = header;
  iMsg.iHeader.iAttr |= kAttrScanned;

  // Points always get a copy; other links only when the message has not
  // been seen by them yet.
  iMsg.parseSeenByPath();
  iForward.clear();
  for (NetAddrTreeIterator it(iArea.iLinks); it.valid(); it.next()) {
    const NetAddr& link = *it.current();
    const bool fresh = iMsg.addSeenBy(link);
    if (fresh || link.iPoint != 0) iForward.push_back(link);
  }
  iMsg.addPath(iArea.iAka);
  iMsg.addAreaLine();
  logMessage(1, "Mail from '%s' to '%s' subject '%s' scanned.", field(header.iFrom, kFromSize).c_str(),
             field(header.iTo, kToSize).c_str(), field(header.iSubject, kSubjectSize).c_str());

  // No yield after each copy: the scheduler shares the processor anyway.
  iMsg.iHeader.iOrig = iArea.iAka.toRaw<RawAddr>();
  for (const NetAddr& link : iForward) {
    iMsg.iHeader.iDest = link.toRaw<RawAddr>();
    Status st = iOutbound.writeToOutbound(iMsg, iArea, link, PacketKind::kBundled);
    if (!st) {
      logMessage(0, "Unable to export message %u of area %s: %s; it and the rest of the area wait for the next SCAN",
                 unsigned(number), iArea.iTag.c_str(), st.message().c_str());
      // Held copies of the batch went back with the packet: all of them
      // wait, and the outbound stands as after the last batch.
      if (iOutbound.isBuffered()) {
        iOutbound.cutBack();
        for (const Written& w : iBatch) leave(w.iNumber);
        iBatch.clear();
      }
      leave(number);
      return false;
    }
    ++iTally.iCopies;
    // The address is spelt out only for a log that keeps the line.
    if (logLevel() >= 2) logMessage(2, " via %s.", link.toString().c_str());
  }

  Written w;
  w.iHandle = std::move(h);
  w.iNumber = number;
  w.iMarked = header;
  // As the link's toss will read it: a copy that comes back is a duplicate.
  if (iDupes) w.iKey = dupeKey(iArea.iTag, iMsg);
  // A *.MSG base keeps no scanned bit: Sent stands for it there.
  w.iMarked.iAttr |= kAttrScanned;
  if (iArea.iBaseType == BaseType::kMsg) w.iMarked.iAttr |= kAttrSent;
  iBatch.push_back(std::move(w));
  return true;
}

bool AreaExport::commit() {
  if (iBatch.empty()) return true;
  if (iOutbound.isBuffered()) {
    if (Status st = iOutbound.flush(); !st) {
      logMessage(0,
                 "Unable to export messages %u to %u of area %s: %s; they and the rest of the area wait for the "
                 "next SCAN",
                 unsigned(iBatch.front().iNumber), unsigned(iBatch.back().iNumber), iArea.iTag.c_str(),
                 st.message().c_str());
      for (const Written& w : iBatch) leave(w.iNumber);
      iBatch.clear();
      return false;
    }
  }
  // The copies are written: their keys go before the marks.
  if (iDupes) {
    std::vector<uint64_t> keys;
    for (const Written& w : iBatch)
      if (iDupes->enter(w.iKey)) keys.push_back(w.iKey);
    static_cast<void>(iDupes->write(keys));
  }
  for (Written& w : iBatch) {
    if (w.iHandle->write(false, &w.iMarked, nullptr, 0, 0, 0, nullptr)) {
      ++iTally.iExported;
    } else {
      logMessage(0, "Unable to mark message %u of area %s as exported: it goes again with the next SCAN",
                 unsigned(w.iNumber), iArea.iTag.c_str());
      leave(w.iNumber);
    }
    w.iHandle->close();
  }
  iBatch.clear();
  return true;
}

}  // namespace

ExportTally exportArea(WriteSession& session, const Area& area) {
  ExportTally tally;
  if (area.iKind != AreaKind::ECHO) return tally;
  if (WalkOpen opened = openForWalk(session, area); opened != WalkOpen::kOpen) {
    tally.iSkippedLocked = opened == WalkOpen::kLocked;
    return tally;
  }
  // One batch of copies held at a time; off again (nothing waits then)
  // before the next area.
  Outbound& outbound = session.outbound();
  static_cast<void>(outbound.setBuffered(true, session.limits().iPerPacket));
  AreaExport walk(session, area, *session.base(area), tally);
  walk.run();
  static_cast<void>(outbound.setBuffered(false, session.limits().iPerPacket));
  return tally;
}

}  // namespace qv
