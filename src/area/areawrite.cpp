#include "area/areawrite.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "area/attachnames.h"
#include "area/dupehistory.h"
#include "config/access.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgdate.h"
#include "platform/env.h"
#include "support/crc32.h"

namespace qv {

namespace {

// The control information of a stored message.
bool readControl(MsgHandle& h, std::string* control) {
  uint32_t len = h.controlLength();
  control->assign(size_t(len) + 1, '\0');
  if (!h.read(nullptr, 0, 0, nullptr, len + 1, control->data(), nullptr)) return false;
  control->resize(strnlen(control->data(), control->size()));
  return true;
}

}  // namespace

AreaWriter::AreaWriter(SystemConfig& cfg, WriteSession& session) : iCfg(cfg), iSession(session) {}

// The newest message of the index whose MSGID is the REPLY value. The
// checksum only narrows the search: in a large area other MSGIDs share it.
uint32_t AreaWriter::findParent(MsgArea& base, ReplyIndex& index, const std::string& reply) {
  const uint32_t crc = crc32Text(reply);
  std::string control, msgid;
  for (TypedBinTreeIterator<ReplyEntry> it = index.findFirstEqual(ReplyEntry(0, crc));
       it.valid() && it.current()->iCrc == crc; it.next()) {
    uint32_t number = base.uidToMsgn(it.current()->iUid);
    if (number == 0) continue;
    std::unique_ptr<MsgHandle> parent;
    if (!base.openMessage(MsgOpenMode::kRead, long(number), &parent) || !readControl(*parent, &control)) continue;
    if (getMsgId(control, &msgid) && msgid == reply) return it.current()->iUid;
  }
  return 0;
}

// The parent keeps the reply's unique id in its first free reply slot;
// with all nine taken it stays as it is.
// A held reply tells its parent at the flush point that writes it out:
// rewriting the parent's header now would write out what the base holds,
// which a failed flush could then not take back.
void AreaWriter::linkParent(const Area& area, MsgArea& base, uint32_t parentUid, uint32_t uid) {
  if (iSession.isBuffered()) {
    iSession.linkWhenWritten(area, parentUid, uid);
    return;
  }
  if (!addReplyLink(base, parentUid, uid)) logMessage(0, "Unable to link a reply in area %s.", area.iTag.c_str());
}

// The area open and locked; a base found locked is said once in the run.
Status AreaWriter::haveArea(const Area& area) {
  bool firstRefusal = false;
  Status st = iSession.openAndLock(area, &firstRefusal);
  if (firstRefusal) logMessage(1, "Unable to lock %s.", area.iTag.c_str());
  return st;
}

Status AreaWriter::writeMessage(const Area& area, PackedMessage& msg, bool areaHeld) {
  // What the message carries, as it is to be stored.
  MsgHeader copy = msg.iHeader;
  if (area.iKind == AreaKind::NET && (copy.iAttr & kAttrFileAttached)) {
    std::string_view subject(copy.iSubject, strnlen(copy.iSubject, kSubjectSize));
    copy.setSubject(bareAttachSubject(subject).c_str());
  }
  const std::string& seenBy = msg.getSeenByText();
  const std::string& control = msg.controlInfo();
  // On-the-fly linking: the parent is looked for before the message is
  // written and told of its reply only once the reply is in the base.
  std::string msgid, reply;
  const bool linking = iCfg.iLinkOnTheFly && getMsgId(control, &msgid);
  const bool replying = linking && getReplyId(control, &reply);

  // An echomail message had its area before its copies went.
  if (!areaHeld) {
    Status st = haveArea(area);
    if (!st) return st;
  }
  iSession.noteReceived(area);
  MsgArea& base = *iSession.base(area);
  // Local time, converted once a second: a toss stores many messages in one.
  const std::time_t now = Env::get().now();
  if (now != iArrivedAt) {
    iArrived = packTime(now);
    iArrivedAt = now;
  }
  copy.iDateArrived = iArrived;
  ReplyIndex* index = linking ? &iSession.replyIndex(area) : nullptr;
  const uint32_t parentUid = replying ? findParent(base, *index, reply) : 0;
  if (parentUid != 0) copy.iReplyTo = parentUid;

  std::unique_ptr<MsgHandle> h;
  if (Status opened = base.openMessage(MsgOpenMode::kCreate, 0, &h); !opened) return opened;
  const uint32_t total = uint32_t(msg.iBody.size() + seenBy.size());
  if (!(copy.iAttr & kAttrUidValid)) {
    copy.iUmsgId = h->uid();
    copy.iAttr |= kAttrUidValid;
  }
  // The body and its SEEN-BY and PATH lines go to the base in one write,
  // put together where they stay from message to message: the handle then
  // takes its copy without growing it.
  iText = msg.iBody;
  iText.append(seenBy);
  bool ok = h->write(false, &copy, iText.data(), total, total, uint32_t(control.size()), control.data());
  // A message reaches the base when its handle closes (or, held, at the
  // next flush).
  ok = h->close() && ok;
  if (!ok) {
    Status why = Status::error(Status::Code::kIoError, "cannot write to the message base " + area.iPath);
    // A base that held messages lost them with this one.
    if (iSession.isBuffered()) iSession.baseLost(area, why);
    return why;
  }
  const uint32_t uid = h->uid();
  if (index) {
    index->add(uid, crc32Text(msgid));
    if (parentUid != 0) linkParent(area, base, parentUid, uid);
  }
  return Status::ok();
}

Status AreaWriter::storeMessage(const Area& area, PackedMessage& msg, bool keepOpen) {
  return store(area, msg, keepOpen, false);
}

Status AreaWriter::store(const Area& area, PackedMessage& msg, bool keepOpen, bool areaHeld) {
  Status st = writeMessage(area, msg, areaHeld);
  if (!keepOpen) {
    // What waits is written before the base is let go.
    if (MsgArea* base = st ? iSession.base(area) : nullptr) {
      st = base->flush();
      if (!st) iSession.baseLost(area, st);
    }
    iSession.closeArea(area);
  }
  if (!st) logMessage(0, "Unable to store message in area %s.", area.iTag.c_str());
  return st;
}

Placement AreaWriter::place(const Area* area, PackedMessage& msg, const NetAddr& sender) {
  Placement r;
  if (area && area != iCfg.iBadArea.get()) {
    if (area->iKind == AreaKind::ECHO) {
      r = tossEchomail(*area, msg, sender);
    } else {
      r.iStatus = storeMessage(*area, msg, true);
      if (!r.iStatus) r.iPlaced = Placed::kFailed;
    }
    switch (r.iPlaced) {
      case Placed::kStored:
        r.iArea = area;
        return r;
      case Placed::kRefused:
        logMessage(0, "Unable to toss into area %s.", area->iTag.c_str());
        break;
      case Placed::kFailed:
        if (mayPass(r.iStatus)) return r;
        break;
      case Placed::kNoPlace:
        return r;
      case Placed::kDuplicate:
        return toDupeArea(*area, msg, sender, std::move(r));
    }
  }
  // The copies written stand, wherever the message goes.
  return toBadArea(msg, std::move(r));
}

Placement AreaWriter::toBadArea(PackedMessage& msg, Placement r) {
  const Area* bad = iCfg.iBadArea.get();
  if (!bad) {
    logMessage(0, "BadArea not found.");
    r.iPlaced = Placed::kNoPlace;
    return r;
  }
  // An echomail message comes with its AREA line: the sysop sees there
  // where it was going.
  r.iStatus = storeMessage(*bad, msg, true);
  if (r.iStatus) {
    r.iPlaced = Placed::kStored;
    r.iArea = bad;
  } else {
    r.iPlaced = mayPass(r.iStatus) ? Placed::kFailed : Placed::kNoPlace;
  }
  return r;
}

Placement AreaWriter::toDupeArea(const Area& area, PackedMessage& msg, const NetAddr& sender, Placement r) {
  logMessage(1, "Duplicate in area %s from %s", area.iTag.c_str(), sender.toString().c_str());
  const Area* dupe = iCfg.iDupeArea.get();
  if (!dupe) {
    if (iCfg.iBadArea) return toBadArea(msg, std::move(r));
    r.iPlaced = Placed::kStored;  // dropped, and counted
    return r;
  }
  r.iStatus = storeMessage(*dupe, msg, true);
  if (r.iStatus) {
    r.iPlaced = Placed::kStored;
    r.iArea = dupe;
    return r;
  }
  if (mayPass(r.iStatus)) {
    r.iPlaced = Placed::kFailed;
    return r;
  }
  // A dupe area that can never take it: the bad area, as for refused mail.
  if (iCfg.iBadArea) return toBadArea(msg, std::move(r));
  r.iPlaced = Placed::kNoPlace;
  return r;
}

Placement AreaWriter::tossEchomail(const Area& area, PackedMessage& msg, const NetAddr& sender) {
  Placement r;
  // The key's slot is fetched while the sender is checked.
  DupeHistory* dupes = iSession.dupes();
  std::string msgid;
  if (dupes && !getMsgId(msg.controlInfo(), &msgid)) msgid.clear();
  const uint64_t key = dupes ? dupeKey(area.iTag, msg, msgid) : 0;
  if (dupes) dupes->prefetch(key);
  if (!checkSender(area, sender, iCfg.iLinks)) {
    r.iPlaced = Placed::kRefused;
    return r;
  }
  // Only what its area would take is checked, before anything is written.
  if (dupes && dupes->contains(key)) {
    r.iPlaced = Placed::kDuplicate;
    r.iDupeKey = key;
    r.iDuplicate = true;
    return r;
  }
  const bool keepOpen = iCfg.iSquishCache != 0;
  r.iPlaced = Placed::kFailed;
  // A base that cannot be had forwards nothing.
  r.iStatus = haveArea(area);
  if (!r.iStatus)
    logMessage(0, "Unable to store message in area %s.", area.iTag.c_str());
  else
    r.iStatus = forward(area, msg, sender, &r.iForwarded);
  if (!r.iStatus) {
    if (!keepOpen) iSession.closeArea(area);
    return r;
  }
  // The area's own copy goes without its AREA line; one that could not be
  // stored gets it back for wherever it goes instead.
  msg.removeAreaLine();
  r.iStatus = store(area, msg, keepOpen, true);
  if (r.iStatus) {
    r.iPlaced = Placed::kStored;
    // Placed: a second copy from here on is a duplicate.
    if (dupes) {
      dupes->enter(key);
      r.iDupeKey = key;
    }
  } else {
    msg.addAreaLine();
  }
  return r;
}

Status AreaWriter::forward(const Area& area, PackedMessage& msg, const NetAddr& sender,
                           std::vector<NetAddr>* forwarded) {
  // The forward set, ascending, each link once.
  std::vector<NetAddr>& forward = iForward;
  forward.clear();
  auto consider = [&](const NetAddrTree& set) {
    for (NetAddrTreeIterator it(set); it.valid(); it.next()) {
      const NetAddr& link = *it.current();
      if (link == sender) continue;
      bool fresh = msg.addSeenBy(link);
      if (fresh || link.iPoint != 0) forward.push_back(link);
    }
  };
  consider(area.iLinks);
  consider(area.iReadOnlyLinks);
  std::sort(forward.begin(), forward.end(), [](const NetAddr& a, const NetAddr& b) { return b.isGreater(a); });
  forward.erase(std::unique(forward.begin(), forward.end()), forward.end());
  msg.addPath(area.iAka);
  msg.iHeader.iAttr &= kAttrPrivate;

  // No yield after each copy: the scheduler shares the processor anyway.
  Outbound& outbound = iSession.outbound();
  forwarded->reserve(forward.size());
  for (const NetAddr& link : forward) {
    Status st = outbound.writeToOutbound(msg, area, link, PacketKind::kBundled);
    if (!st) {
      // A copy that could not be written is kept for a later run, whatever
      // the reason: the outbound is ours to mend.
      Status why = Status::error(Status::Code::kIoError, st.message(), st.sysError());
      if (outbound.isBuffered()) {
        // Copies of earlier messages went back with its packet.
        iSession.outboundLost(why);
        forwarded->clear();
      }
      return why;
    }
    forwarded->push_back(link);
  }
  return Status::ok();
}

}  // namespace qv
