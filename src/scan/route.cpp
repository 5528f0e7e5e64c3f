#include "scan/route.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "area/attachnames.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/ctrlinfo.h"
#include "outbound/flowfile.h"
#include "outbound/outbound.h"
#include "outbound/ownaddr.h"
#include "outbound/route.h"
#include "packet/pktmsg.h"
#include "platform/env.h"
#include "support/textcase.h"

namespace qv {

namespace {

// Routed even without Local, its files taken from the outbound.file
// directory, and deleted once routed.
constexpr uint32_t kAttrOutboundFile = kAttrOrphan;
// What the routed copy does not carry: Received, Sent, 0x0040, KillSent,
// Local.
constexpr uint32_t kAttrNotRouted = 0x01CC;

bool waitsForRoute(uint32_t attr) {
  return !(attr & kAttrScanned) && (attr & (kAttrLocal | kAttrOutboundFile)) && !(attr & kAttrSent);
}

bool deletedOnceSent(uint32_t attr) { return (attr & (kAttrKillSent | kAttrOutboundFile)) != 0; }

std::string fieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// The destination as the header gives it, its zone completed with ours.
NetAddr destinationOf(const MsgHeader& header, uint16_t mainZone) {
  NetAddr dest = NetAddr::fromRaw(header.iDest);
  if (dest.iZone == 0) dest.iZone = mainZone;
  return dest;
}

// Adds the lines of packet-form text ("\x01NAME value\r"...) as control
// lines.
void addPacketLines(PackedMessage& msg, std::string_view lines) {
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\r', at);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(at, end - at);
    if (!line.empty() && line[0] == '\x01') line.remove_prefix(1);
    msg.addControlLine(line);
    at = end + 1;
  }
}

// The words of a subject, split at spaces.
void forEachWord(std::string_view text, const std::function<bool(std::string_view)>& take) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    at = end + 1;
    if (!word.empty() && !take(word)) return;
  }
}

bool readNote(const std::string& name, std::set<uint32_t>* uids) {
  std::unique_ptr<File> f = Env::get().open(name, OpenMode::kRead, nullptr, OpenRule::kRegular);
  if (!f) return false;
  std::string text;
  char buf[4096];
  for (long got; (got = f->read(buf, sizeof buf)) > 0;) text.append(buf, size_t(got));
  uint64_t value = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + uint64_t(c - '0');
      digits = value <= 0xFFFFFFFFu;
      if (!digits) value = 0xFFFFFFFFu + uint64_t(1);
    } else {
      if (digits && value != 0) uids->insert(uint32_t(value));
      value = 0;
      digits = false;
    }
  }
  if (digits && value != 0) uids->insert(uint32_t(value));
  return true;
}

}  // namespace

std::string deletionNoteFile(const Area& area) { return trimTrailingSeparators(area.iPath) + ".qvdel"; }

NetmailRouter::NetmailRouter(SystemConfig& cfg, WriteSession& session) : iCfg(cfg), iSession(session) {}

NetmailRouter::~NetmailRouter() = default;

// Read once: the links do not change while ROUTE runs.
const RouteTable& NetmailRouter::routeTable() {
  if (!iRoutes) iRoutes = std::make_unique<RouteTable>(iCfg.iLinks);
  return *iRoutes;
}

std::string NetmailRouter::loggedSubject(const MsgHeader& header) const {
  const std::string subject = fieldText(header.iSubject, kSubjectSize);
  bool secret = equalsNoCase(fieldText(header.iTo, kToSize), "areafix");
  for (NodeListIterator it(iCfg.iLinks); !secret && it.valid(); it.next()) {
    const std::string& password = it.current()->iAreaFixPassword;
    secret = !password.empty() && equalsNoCase(subject, password);
  }
  return secret ? std::string("(password)") : printable(subject);
}

void NetmailRouter::routeArea(const Area& area) {
  if (area.iKind != AreaKind::NET) return;
  const char* tag = area.iTag.c_str();
  Status st = iSession.openAndLock(area);
  if (!st) {
    // Without its lock a base cannot be marked: every copy would go again
    // at every run.
    if (st.code() == Status::Code::kBusy || iSession.isOpen(area)) {
      logMessage(1, "Unable to lock %s.", tag);
      ++iTally.iLocked;
    } else {
      logMessage(0, "Unable to open area %s: %s", tag, st.message().c_str());
    }
    return;
  }
  MsgArea& base = *iSession.base(area);

  iDeletions.clear();
  iNoted.clear();
  iNoteFailed = false;
  const std::string note = deletionNoteFile(area);
  const bool hadNote = readNote(note, &iNoted);
  const uint16_t mainZone = iCfg.iMainAddress.iZone;

  // Our own position: the number of the message opened. Deletions wait for
  // the end of the walk, so the numbers stand still meanwhile.
  uint32_t firstFailed = 0;
  const uint32_t count = base.numMessages();
  // A Squish base's headers first, in large reads: only the messages that
  // wait (or wait to be deleted, or cannot be read) are opened. A *.MSG
  // message is read whole to be looked at, so each is opened once.
  std::vector<uint32_t> toOpen;
  if (area.iBaseType == BaseType::kSquish) {
    base.readHeaders(1, [&](uint32_t number, const MsgHeader* header) {
      if (number > count) return false;
      if (!header || waitsForRoute(header->iAttr) ||
          (!iNoted.empty() && (header->iAttr & kAttrSent) && deletedOnceSent(header->iAttr)))
        toOpen.push_back(number);
      return true;
    });
  } else {
    for (uint32_t number = 1; number <= count; ++number) toOpen.push_back(number);
  }
  for (uint32_t number : toOpen) {
    std::unique_ptr<MsgHandle> h;
    MsgHeader header;
    if (!base.openMessage(MsgOpenMode::kRead, long(number), &h) || !h->read(&header, 0, 0, nullptr, 0, nullptr, nullptr)) {
      logMessage(0, "Unable to read message %u of area %s; qvbase check shows what is wrong with it", number, tag);
      if (firstFailed == 0) firstFailed = number;
      ++iTally.iLeft;
      continue;
    }
    const uint32_t uid = h->uid();
    if (!waitsForRoute(header.iAttr)) {
      // Sent by a ROUTE that was killed before its deletions.
      if ((header.iAttr & kAttrSent) && deletedOnceSent(header.iAttr) && iNoted.count(uid))
        iDeletions.push_back(uid);
      continue;
    }
    // Mail to ourselves has arrived: it is never packed for us and killed.
    if (iCfg.isSystemAddress(destinationOf(header, mainZone))) continue;
    Outcome outcome = routeMessage(area, *h, number, header);
    if (outcome == Outcome::kRouted) {
      header.iAttr |= kAttrSent;
      if (deletedOnceSent(header.iAttr)) noteDeletion(area, uid);
      if (!markSent(area, base, std::move(h), number, uid, header)) {
        ++iTally.iLeft;
      } else if (deletedOnceSent(header.iAttr)) {
        iDeletions.push_back(uid);
      }
    } else {
      if (outcome == Outcome::kFailed && firstFailed == 0) firstFailed = number;
      ++iTally.iLeft;
    }
  }
  iNote.reset();
  releaseFlags();
  if (!iDeletions.empty() || hadNote) deleteGathered(area, base, note);

  // Up to the message before the first that could not be read.
  uint32_t mark = firstFailed ? firstFailed - 1 : base.numMessages();
  if (mark != base.highWater() && !base.setHighWater(mark))
    logMessage(0, "Unable to set the high-water mark of area %s", tag);
}

NetmailRouter::Outcome NetmailRouter::routeMessage(const Area& area, MsgHandle& h, uint32_t number,
                                                   const MsgHeader& header) {
  const char* tag = area.iTag.c_str();
  const uint16_t mainZone = iCfg.iMainAddress.iZone;
  const NetAddr dest = destinationOf(header, mainZone);

  // Crash goes straight to the destination's node, Hold waits for the
  // destination itself; the rest goes by the route table.
  NetAddr target = dest;
  if (header.iAttr & (kAttrCrash | kAttrHold)) {
    if (header.iAttr & kAttrCrash) target.iPoint = 0;
  } else if (Route route = routeTable().find(dest); route.iLink) {
    target = route.iLink->iAddress;
  }
  if ((header.iAttr & kAttrFileAttached) && iBusy.count(target)) return Outcome::kLeft;

  PackedMessage msg;
  msg.iHeader = header;
  std::string text(size_t(h.textLength()) + 1, '\0'), control(size_t(h.controlLength()) + 1, '\0');
  if (!h.read(nullptr, 0, uint32_t(text.size()), text.data(), uint32_t(control.size()), control.data(), nullptr)) {
    logMessage(0, "Unable to read message %u of area %s; qvbase check shows what is wrong with it", number, tag);
    return Outcome::kFailed;
  }
  text.resize(strnlen(text.data(), text.size()));
  control.resize(strnlen(control.data(), control.size()));
  msg.iBody = std::move(text);
  msg.setControlInfo(control);
  msg.iHeader.iAttr &= ~kAttrNotRouted;
  // INTL, FMPT and TOPT, each only where the message has none of its own.
  addPacketLines(msg, addressLines(header.iOrig, header.iDest, mainZone, control));
  msg.addPath(area.iAka);

  if ((header.iAttr & kAttrFileAttached) && !attachFiles(area, number, header, target, msg)) return Outcome::kLeft;

  // With buffering off, an ok copy is with the operating system: only
  // then may the message be marked.
  Status st = iSession.outbound().writeToOutbound(msg, area, target, PacketKind::kBare);
  if (!st) {
    logMessage(0, "Unable to route message %u of area %s: %s", number, tag, st.message().c_str());
    return Outcome::kLeft;
  }
  ++iTally.iCopies;
  ++iTally.iRouted;
  logMessage(1, "Mail from '%s' to '%s' subject '%s' routed via %s.",
             printable(fieldText(header.iFrom, kFromSize)).c_str(), printable(fieldText(header.iTo, kToSize)).c_str(),
             loggedSubject(header).c_str(), target.toString().c_str());
  return Outcome::kRouted;
}

bool NetmailRouter::attachFiles(const Area& area, uint32_t number, const MsgHeader& header, const NetAddr& target,
                                PackedMessage& msg) {
  const char* tag = area.iTag.c_str();
  const char flavour = (header.iAttr & kAttrHold) ? 'H' : (header.iAttr & kAttrCrash) ? 'C' : 'N';
  const OutboundNames names = outboundNames(iCfg);
  Env& env = Env::get();
  std::string travelling;
  bool goOn = true;
  forEachWord(std::string_view(header.iSubject, strnlen(header.iSubject, kSubjectSize)), [&](std::string_view word) {
    consolePrintf("FileAttach: %s\n", printable(std::string(word)).c_str());
    char prefix = ' ';
    std::string_view named = word;
    if (named[0] == '#' || named[0] == '^') {
      prefix = named[0];
      named.remove_prefix(1);
    }
    const std::string_view bare = bareFileName(named);
    std::string file;
    if (header.iAttr & kAttrOutboundFile) {
      file = joinPath("outbound.file", std::string(bare));
      prefix = '#';
    } else {
      // The path as written: only the travelling name splits at '\'.
      file = std::string(named);
    }
    if (!bare.empty()) {
      if (!travelling.empty()) travelling += ' ';
      travelling += bare;
    }
    FileInfo info;
    if (file.empty() || !env.fileInfo(file, &info) || info.kind != FileKind::kRegular) {
      // Listed, it would fail at every run; the subject still names it.
      logMessage(0, "File '%s' of message %u of area %s is missing or not a regular file; sent without it",
                 printable(file).c_str(), number, tag);
      return true;
    }
    // One busy flag per node for all of its attaches in this area; without
    // an outbound the attach says why it fails.
    AttachOutcome outcome = AttachOutcome::kFailed;
    if (!names.configured() || holdFlag(names, target))
      outcome = attachFileHeld(names, target, flavour, prefix, file);
    else if (iBusy.count(target))
      outcome = AttachOutcome::kBusy;
    if (outcome == AttachOutcome::kAttached) {
      ++iTally.iAttaches;
      return true;
    }
    if (outcome == AttachOutcome::kFailed)
      logMessage(0, "Unable to route message %u of area %s: '%s' could not be listed in a flow file", number, tag,
                 printable(file).c_str());
    goOn = false;
    return false;
  });
  if (!goOn) return false;
  msg.iHeader.setSubject(travelling.c_str());
  return true;
}

bool NetmailRouter::holdFlag(const OutboundNames& names, const NetAddr& node) {
  if (iFlags.count(node)) return true;
  auto flag = std::make_unique<BusyFlag>(names, node, iCfg.iBusyFlagLimit);
  if (!flag->lock()) {
    // A flag that could not be made at all is no busy node: the next
    // attach tries again.
    if (flag->createError() == 0) {
      iBusy.insert(node);
      logMessage(0, "%s is busy, its mail waits for the next ROUTE", node.toString().c_str());
    }
    return false;
  }
  iFlags.emplace(node, std::move(flag));
  return true;
}

// Each flag goes with its holder.
void NetmailRouter::releaseFlags() {
  iFlags.clear();
}

bool NetmailRouter::markSent(const Area& area, MsgArea& base, std::unique_ptr<MsgHandle> h, uint32_t number,
                             uint32_t uid, const MsgHeader& header) {
  // Under our lock a Squish base keeps its numbers. A *.MSG area has no
  // lock between programs: an editor may have renumbered it meanwhile, so
  // the message is found again by its unique id.
  if (area.iBaseType != BaseType::kSquish || !h) {
    h.reset();
    uint32_t at = uid ? base.uidToMsgn(uid) : number;
    if (at && !base.openMessage(MsgOpenMode::kRead, long(at), &h)) h.reset();
  }
  bool ok = h && h->write(false, &header, nullptr, 0, 0, 0, nullptr);
  if (h) ok = h->close() && ok;
  if (!ok)
    logMessage(0, "Unable to mark message %u of area %s as sent; it will be routed again by the next ROUTE", number,
               area.iTag.c_str());
  return ok;
}

void NetmailRouter::noteDeletion(const Area& area, uint32_t uid) {
  if (iNoteFailed || uid == 0) return;
  const std::string name = deletionNoteFile(area);
  if (!iNote) iNote = Env::get().open(name, OpenMode::kAppend, nullptr, OpenRule::kRegularNoLink);
  const std::string line = std::to_string(uid) + "\n";
  if (!iNote || !iNote->write(line.data(), line.size())) {
    // The deletion still happens at the end of the walk; only a killed
    // run would then leave the message, marked Sent.
    iNoteFailed = true;
    iNote.reset();
    logMessage(0, "Unable to write '%s'", name.c_str());
    return;
  }
  iNoted.insert(uid);
}

void NetmailRouter::deleteGathered(const Area& area, MsgArea& base, const std::string& note) {
  // All in one pass, numbered as they stand now.
  std::map<uint32_t, uint32_t> uidOf;  // number, unique id
  for (uint32_t uid : iDeletions)
    if (uint32_t n = base.uidToMsgn(uid)) uidOf[n] = uid;
  std::vector<uint32_t> numbers, left;
  for (const auto& [number, uid] : uidOf) numbers.push_back(number);
  std::vector<uint32_t> kept;
  if (!base.killMessages(numbers, &left)) {
    // Told from the back, the order they were tried in.
    for (auto it = left.rbegin(); it != left.rend(); ++it) {
      logMessage(0, "Unable to delete message %u of area %s", *it, area.iTag.c_str());
      kept.push_back(uidOf[*it]);
    }
  }
  iDeletions.clear();
  Env& env = Env::get();
  if (kept.empty()) {
    if (env.exists(note) && !env.remove(note)) logMessage(0, "Unable to delete '%s'", note.c_str());
    return;
  }
  // What could not be deleted waits in the note for the next ROUTE.
  std::string text;
  for (uint32_t uid : kept) text += std::to_string(uid) + "\n";
  std::unique_ptr<File> f = env.open(note, OpenMode::kTruncate, nullptr, OpenRule::kRegularNoLink);
  if (!f || !f->write(text.data(), text.size()) || !f->close()) logMessage(0, "Unable to write '%s'", note.c_str());
}

}  // namespace qv
