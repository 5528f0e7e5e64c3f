#include "area/areawrite.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "config/access.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgdate.h"
#include "msgbase/openbase.h"
#include "platform/env.h"
#include "support/crc32.h"

namespace qv {

namespace {

// What a base holds at most before it writes out on its own.
constexpr size_t kBaseHoldLimit = size_t(1) << 20;

bool keepsHighWater(AreaKind kind) {
  return kind == AreaKind::ECHO || kind == AreaKind::BAD || kind == AreaKind::DUPE;
}

// The file names of a file-attach subject without their drives and
// directories, joined by single spaces.
void stripAttachPaths(MsgHeader* header) {
  std::string_view subject(header->iSubject, strnlen(header->iSubject, kSubjectSize));
  std::string out;
  size_t at = 0;
  while (at < subject.size()) {
    size_t end = subject.find(' ', at);
    if (end == std::string_view::npos) end = subject.size();
    std::string_view word = subject.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    size_t cut = word.find_last_of("\\/:");
    if (cut != std::string_view::npos) word.remove_prefix(cut + 1);
    if (word.empty()) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  header->setSubject(out.c_str());
}

// The control information of a stored message.
bool readControl(MsgHandle& h, std::string* control) {
  uint32_t len = h.controlLength();
  control->assign(size_t(len) + 1, '\0');
  if (!h.read(nullptr, 0, 0, nullptr, len + 1, control->data(), nullptr)) return false;
  control->resize(strnlen(control->data(), control->size()));
  return true;
}

// Whether a failure with this host error may pass by itself.
bool passingError(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case EIO:
    case EAGAIN:
    case EINTR:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Whether a base that could not be opened or created may open later. The
// library tells damage and refusals apart; an I/O failure with the host's
// reason passes when the reason does. A base that could not be created
// comes without one: a file of our own where the base would go tells
// whether the disk is full or the place is not ours to write.
Status classifyOpenFailure(const Area& area, const Status& why) {
  if (why.code() == Status::Code::NoSpace) return why;
  if (why.code() != Status::Code::IoError) return Status::error(Status::Code::Invalid, why.message(), why.sysError());
  if (why.sysError() != 0) {
    if (passingError(why.sysError())) return why;
    return Status::error(Status::Code::Invalid, why.message(), why.sysError());
  }
  Env& env = Env::get();
  std::string dir, name;
  splitPath(area.iBaseType == BaseType::Squish ? area.iPath : trimTrailingSeparators(area.iPath), &dir, &name);
  while (!dir.empty() && !env.isDirectory(dir)) {
    std::string up;
    splitPath(dir, &up, &name);
    if (up == dir) break;
    dir = up;
  }
  const std::string probe = joinPath(dir.empty() ? "." : dir, ".quorvel-probe");
  env.remove(probe);
  int error = 0;
  std::unique_ptr<File> f = env.open(probe, OpenMode::kExclusive, &error);
  if (f) {
    f.reset();
    env.remove(probe);
  } else if (passingError(error)) {
    return Status::error(Status::Code::NoSpace, why.message(), error);
  }
  return Status::error(Status::Code::Invalid, why.message(), error);
}

}  // namespace

bool mayPass(const Status& status) {
  switch (status.code()) {
    case Status::Code::Busy:
    case Status::Code::NoSpace:
    case Status::Code::IoError:
      return true;
    default:
      return false;
  }
}

AreaWriter::AreaWriter(SystemConfig& cfg, Outbound& outbound) : iCfg(cfg), iOutbound(outbound) {}

std::string AreaWriter::baseKey(const Area& area) const {
  std::string full = fullPath(area.iPath);
  if (full.empty()) full = area.iPath;
  return std::to_string(static_cast<int>(area.iBaseType)) + ':' + full;
}

bool AreaWriter::isUnavailable(const Area& area) const { return iUnavailable.count(baseKey(area)) != 0; }

Status AreaWriter::openArea(Area& area) {
  if (area.iBaseHandle) return Status::ok();
  const std::string key = baseKey(area);
  if (iUnavailable.count(key))
    return Status::error(Status::Code::Busy, "the message base " + area.iPath + " is locked by another program");
  auto shared = iBases.find(key);
  if (shared != iBases.end()) {
    if (std::shared_ptr<MsgArea> base = shared->second.lock()) {
      area.iBaseHandle = std::move(base);
      return Status::ok();
    }
  }
  Env& env = Env::get();
  env.raiseOpenFiles(2);
  std::unique_ptr<MsgArea> base;
  Status st = openBase(area.iPath, BaseOpenMode::CreateIfMissing, area.iBaseType,
                       keepsHighWater(area.iKind) ? kEchoArea : 0, &base);
  if (!st) {
    env.lowerOpenFiles(2);
    return classifyOpenFailure(area, st);
  }
  if (iBuffered) static_cast<void>(base->setBuffered(true, kBaseHoldLimit));  // turning it on cannot fail
  area.iBaseHandle = std::move(base);
  iBases[key] = area.iBaseHandle;
  return Status::ok();
}

Status AreaWriter::lockArea(Area& area) {
  if (!area.iBaseHandle) return Status::error(Status::Code::Invalid, "the area " + area.iTag + " is not open");
  if (area.iLocked) return Status::ok();
  const std::string key = baseKey(area);
  if (iUnavailable.count(key) == 0 && area.iBaseHandle->lock()) {
    area.iLocked = true;
    return Status::ok();
  }
  if (iUnavailable.insert(key).second) logMessage(1, "Unable to lock %s.", area.iTag.c_str());
  return Status::error(Status::Code::Busy, "the message base " + area.iPath + " is locked by another program");
}

ReplyIndex* AreaWriter::replyIndex(Area& area) {
  if (area.iReplyIndex) return static_cast<ReplyIndex*>(area.iReplyIndex.get());
  const std::string key = baseKey(area);
  auto shared = iIndexes.find(key);
  if (shared != iIndexes.end()) area.iReplyIndex = shared->second.lock();
  if (!area.iReplyIndex) {
    auto index = std::make_shared<ReplyIndex>();
    const std::string file = replyIndexFile(area.iPath);
    // What cannot be read starts empty; it is written anew at close.
    if (!loadReplyIndex(file, index.get())) logMessage(0, "Unable to read '%s'.", file.c_str());
    area.iReplyIndex = index;
    iIndexes[key] = area.iReplyIndex;
  }
  return static_cast<ReplyIndex*>(area.iReplyIndex.get());
}

// The newest message of the index whose MSGID is the REPLY value. The
// checksum only narrows the search: in a large area other MSGIDs share it.
uint32_t AreaWriter::findParent(Area& area, ReplyIndex& index, const std::string& reply) {
  const uint32_t crc = crc32Text(reply);
  MsgArea& base = *area.iBaseHandle;
  std::string control, msgid;
  for (TypedBinTreeIterator<ReplyEntry> it = index.findFirstEqual(ReplyEntry(0, crc));
       it.valid() && it.current()->iCrc == crc; it.next()) {
    uint32_t number = base.uidToMsgn(it.current()->iUid);
    if (number == 0) continue;
    std::unique_ptr<MsgHandle> parent;
    if (!base.openMessage(MsgOpenMode::Read, long(number), &parent) || !readControl(*parent, &control)) continue;
    if (getMsgId(control, &msgid) && msgid == reply) return it.current()->iUid;
  }
  return 0;
}

// The parent keeps the reply's unique id in its first free reply slot;
// with all nine taken it stays as it is.
void AreaWriter::linkParent(Area& area, uint32_t parentUid, uint32_t uid) {
  MsgArea& base = *area.iBaseHandle;
  uint32_t number = base.uidToMsgn(parentUid);
  if (number == 0) return;
  std::unique_ptr<MsgHandle> parent;
  MsgHeader header;
  if (!base.openMessage(MsgOpenMode::Read, long(number), &parent) ||
      !parent->read(&header, 0, 0, nullptr, 0, nullptr, nullptr))
    return;
  for (uint32_t& slot : header.iReplies) {
    if (slot == 0 || slot == 0xFFFFFFFF) {
      slot = uid;
      if (!parent->write(false, &header, nullptr, 0, 0, 0, nullptr))
        logMessage(0, "Unable to link a reply in area %s.", area.iTag.c_str());
      break;
    }
  }
  parent->close();
}

Status AreaWriter::writeMessage(Area& area, PackedMessage& msg) {
  Status st = openArea(area);
  if (st) st = lockArea(area);
  if (!st) return st;
  area.iReceivedMail = true;
  MsgArea& base = *area.iBaseHandle;

  MsgHeader copy = msg.iHeader;
  if (area.iKind == AreaKind::NET && (copy.iAttr & kAttrFileAttached)) stripAttachPaths(&copy);
  // Local time, converted once a second: a toss stores many messages in one.
  const std::time_t now = Env::get().now();
  if (now != iArrivedAt) {
    iArrived = packTime(now);
    iArrivedAt = now;
  }
  copy.iDateArrived = iArrived;

  // On-the-fly linking: the parent is looked for before the message is
  // written and told of its reply only once the reply is in the base.
  std::string msgid, reply;
  ReplyIndex* index = nullptr;
  uint32_t parentUid = 0;
  if (iCfg.iLinkOnTheFly && getMsgId(msg.controlInfo(), &msgid)) {
    index = replyIndex(area);
    if (getReplyId(msg.controlInfo(), &reply)) parentUid = findParent(area, *index, reply);
    if (parentUid != 0) copy.iReplyTo = parentUid;
  }

  std::unique_ptr<MsgHandle> h;
  if (!base.openMessage(MsgOpenMode::Create, 0, &h))
    return Status::error(Status::Code::Invalid, "the message base " + area.iPath + " takes no new message");
  const std::string& seenBy = msg.getSeenByText();
  const std::string& control = msg.controlInfo();
  const uint32_t total = uint32_t(msg.iBody.size() + seenBy.size());
  if (!(copy.iAttr & kAttrUidValid)) {
    copy.iUmsgId = h->uid();
    copy.iAttr |= kAttrUidValid;
  }
  bool ok = h->write(false, &copy, msg.iBody.data(), uint32_t(msg.iBody.size()), total, uint32_t(control.size()),
                     control.data()) &&
            h->write(true, &copy, seenBy.data(), uint32_t(seenBy.size()), total, 0, nullptr);
  // A message reaches the base when its handle closes (or, held, at the
  // next flush).
  ok = h->close() && ok;
  if (!ok) {
    Status why = Status::error(Status::Code::IoError, "cannot write to the message base " + area.iPath);
    // A base that held messages lost them with this one.
    if (iBuffered) baseLost(area, why);
    return why;
  }
  const uint32_t uid = h->uid();
  if (index) {
    index->add(uid, crc32Text(msgid));
    if (parentUid != 0) linkParent(area, parentUid, uid);
  }
  return Status::ok();
}

Status AreaWriter::storeMessage(Area& area, PackedMessage& msg, bool keepOpen) {
  Status st = writeMessage(area, msg);
  if (!keepOpen) {
    // What waits is written before the base is let go.
    if (st && area.iBaseHandle) {
      st = area.iBaseHandle->flush();
      if (!st) baseLost(area, st);
    }
    closeArea(area);
  }
  if (!st) logMessage(0, "Unable to store message in area %s.", area.iTag.c_str());
  return st;
}

EchoToss AreaWriter::tossEchomail(Area& area, PackedMessage& msg, const NetAddr& sender) {
  EchoToss r;
  if (!checkSender(area, sender, iCfg.iLinks)) {
    r.result = EchoResult::kRefused;
    return r;
  }
  const bool keepOpen = iCfg.iSquishCache != 0;
  // A base that cannot be had forwards nothing.
  r.status = openArea(area);
  if (r.status) r.status = lockArea(area);
  if (!r.status) {
    logMessage(0, "Unable to store message in area %s.", area.iTag.c_str());
    if (!keepOpen) closeArea(area);
    r.result = EchoResult::kFailed;
    return r;
  }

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
  for (const NetAddr& link : forward) {
    Status st = iOutbound.writeToOutbound(msg, area, link, PacketKind::Bundled);
    if (!st) {
      // A copy that could not be written is kept for a later run, whatever
      // the reason: the outbound is ours to mend.
      r.status = Status::error(Status::Code::IoError, st.message(), st.sysError());
      if (iOutbound.isBuffered()) {
        // Its packet went back to the last flush point, copies of earlier
        // messages with it: so does everything else.
        discard();
        iLostOutbound = true;
        if (iLossReason.isOk()) iLossReason = r.status;
        r.forwarded.clear();
      }
      if (!keepOpen) closeArea(area);
      r.result = EchoResult::kFailed;
      return r;
    }
    r.forwarded.push_back(link);
  }
  msg.removeAreaLine();
  r.status = storeMessage(area, msg, keepOpen);
  if (!r.status) r.result = EchoResult::kFailed;
  return r;
}

void AreaWriter::setBuffered(bool on) {
  iBuffered = on;
  // Off after a flush point there is nothing to write; a failure even so
  // has been said where it happened.
  static_cast<void>(iOutbound.setBuffered(on));
  for (auto& [key, weak] : iBases)
    if (std::shared_ptr<MsgArea> base = weak.lock()) static_cast<void>(base->setBuffered(on, kBaseHoldLimit));
}

// The copies first: a message is written out to its area only when its
// copies are out.
Status AreaWriter::flush() {
  Status st = iOutbound.flush();
  if (!st) {
    discard();
    iLostOutbound = true;
    if (iLossReason.isOk()) iLossReason = st;
    return st;
  }
  for (auto& [key, weak] : iBases) {
    std::shared_ptr<MsgArea> base = weak.lock();
    if (!base) continue;
    Status written = base->flush();
    if (written) continue;
    iLostBases.insert(key);
    if (iLossReason.isOk()) iLossReason = written;
    if (st) st = written;
  }
  return st;
}

void AreaWriter::discard() {
  iOutbound.discard();
  for (auto& [key, weak] : iBases)
    if (std::shared_ptr<MsgArea> base = weak.lock()) base->cutBack();
}

void AreaWriter::baseLost(const Area& area, const Status& why) {
  iLostBases.insert(baseKey(area));
  if (iLossReason.isOk()) iLossReason = why;
}

bool AreaWriter::lostStores(const Area& area) const {
  return !iLostBases.empty() && iLostBases.count(baseKey(area)) != 0;
}

void AreaWriter::forgetLosses() {
  iLostOutbound = false;
  iLostBases.clear();
  iLossReason = Status::ok();
}

}  // namespace qv
