/*
 * Answers area requests from links and creates echo areas. processRequest() runs a request line by
 * line through processCommand(), which gathers the answer text, the link changes and the first
 * failure in one Reply. Links change in memory at once; the areas file is rewritten after the last
 * line, and the answer is stored last. A '+' for an unknown tag goes on to the uplinks' lists,
 * where a match makes a new area: makeArea() creates its base and lists it, sendToLink() asks the
 * uplink, commitArea() rewrites the file, and dropArea() undoes the area when either of the last
 * two fails.
 */
#include "areamgr/areamgr.h"

#include <cstring>
#include <memory>

#include "area/replyindex.h"
#include "areamgr/newarea.h"
#include "config/areasfile.h"
#include "log/log.h"
#include "msgbase/openbase.h"
#include "msgbase/squishnames.h"
#include "outbound/ownaddr.h"
#include "platform/env.h"
#include "support/textcase.h"

namespace qv {

namespace {

constexpr char kNetmailTag[] = "NETMAIL";
// Lines of a message body end in a bare carriage return, here and in the texts below.
constexpr char kListLine[] = "%LIST  list send.\r";
constexpr char kListHead[] = "List of Areas:\r\r";
constexpr char kCreatedDescription[] = "Auto create";
constexpr char kForwardTo[] = "AreaFix";
// An AvailList read takes at most this much of a line; the rest of a
// longer line is dropped.
constexpr size_t kAvailLineMax = 1022;
// Free names tried for a new area's base after the one its tag gives.
constexpr int kMaxNameSuffix = 999;
constexpr size_t kReplyTagWidth = 20;
constexpr size_t kListTagWidth = 30;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first word of a request line; the rest is ignored.
std::string_view firstWord(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !isBlank(line[end])) ++end;
  return line.substr(start, end - start);
}

// "%-20s" and the text: a longer tag is written whole.
void appendPadded(std::string& out, std::string_view text, size_t width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

// The texts passed as what begin with a blank, which keeps them apart from a tag of 20 characters
// or more; a tag shown in 4 characters gets 16 blanks of padding first.
void appendTagLine(std::string& out, std::string_view tag, const char* what) {
  appendPadded(out, shownTag(tag), kReplyTagWidth);
  out += what;
  out += '\r';
}

// A header field filled to its last byte has no terminating NUL, so the length is bounded by the
// field's size.
std::string fieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Whether anything at all lies at path (links not followed).
bool somethingAt(const std::string& path) {
  FileInfo info;
  // A link whose target is missing counts as well, so a name held by one is not taken for free.
  return Env::get().fileInfo(path, &info, false);
}

}  // namespace

AreaManager::AreaManager(SystemConfig& cfg, AreaWriter& writer) : iCfg(cfg), iWriter(writer) {}

bool AreaManager::canChangeAreas() const {
  if (!iCfg.iAreasFileRewritable || !iCfg.iNoRewriteReason.empty()) return false;
  FileInfo info;
  // A path where fileInfo() finds nothing passes; what is there must be a regular file, so a
  // directory or a device there refuses new areas.
  return !Env::get().fileInfo(iCfg.iAreasCfg, &info) || info.kind == FileKind::kRegular;
}

// Null when no net area has the tag; storeInNetmail() turns that into a kNotFound failure.
Area* AreaManager::netmailArea() const { return findArea(iCfg.iNetAreas, kNetmailTag); }

PackedMessage AreaManager::robotMessage(const Node& link, const NetAddr& from, const NetAddr& to,
                                        const char* toName, const char* subject) const {
  PackedMessage msg;
  msg.iHeader.iOrig = from.toRaw<RawAddr>();
  msg.iHeader.iDest = to.toRaw<RawAddr>();
  msg.iHeader.setFrom(kRobotName);
  msg.iHeader.setTo(toName);
  msg.iHeader.setSubject(subject);
  // Unless the link keeps its responses, the message is also marked to be deleted once sent.
  msg.iHeader.iAttr = link.iKeepResponses ? uint32_t(kAttrLocal) : uint32_t(kAttrLocal | kAttrKillSent);
  msg.addControlLine(kRobotPid);
  return msg;
}

Status AreaManager::storeInNetmail(PackedMessage& msg) {
  Area* net = netmailArea();
  if (!net) return Status::error(Status::Code::kNotFound, "NETMAIL area not found.");
  return iWriter.storeMessage(*net, msg, true);
}

Status AreaManager::processRequest(const Node& link, const PackedMessage& request) {
  // The reply goes back from the address the request was sent to.
  NetAddr ours = NetAddr::fromRaw(request.iHeader.iDest);
  // Zone 0 means the request named no zone: with a main address in zone 2, 0:5030/1 becomes
  // 2:5030/1.
  if (ours.iZone == 0) ours.iZone = iCfg.iMainAddress.iZone;
  Reply reply{robotMessage(link, ours, link.iAddress, fieldText(request.iHeader.iFrom, kFromSize).c_str(),
                           kReplySubject),
              {},
              Status::ok()};

  std::string_view body = request.iBody;
  while (!body.empty()) {
    // Either character ends a line, so "+A\r\n-B" gives "+A", an empty line that is skipped, and
    // "-B", which runs to the end of the body and stops the loop.
    size_t end = body.find_first_of("\r\n");
    std::string_view line = body.substr(0, end);
    if (!line.empty()) processCommand(link, line, reply);
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  reply.iMessage.iBody += kRobotTear;

  // iFailed starts as an ok status, which tests true, so this branch is the failure one. A list or
  // an uplink request that could not be stored costs the link its answer and the request's other
  // link changes.
  if (!reply.iFailed) {
    takeBack(reply);
    return reply.iFailed;
  }
  // The file is written before the answer is stored, so " linked." is not sent for a link the file
  // did not take. A request that changed nothing, such as a lone %LIST, leaves the file alone.
  if (!reply.iChanges.empty()) {
    if (Status st = rewriteAreasFile(iCfg); !st) {
      takeBack(reply);
      return st;
    }
  }
  return storeInNetmail(reply.iMessage);
}

// In memory only: the areas file still holds what it held.
void AreaManager::takeBack(Reply& reply) {
  // Newest first, because one request may change a link twice: after "+A" and "-A", undoing the
  // removal and then the addition ends unlinked as before, while the other order would leave the
  // link in place.
  for (auto it = reply.iChanges.rbegin(); it != reply.iChanges.rend(); ++it) {
    if (it->iAdded)
      removeLink(*it->iArea, it->iAddress);
    else
      addLink(*it->iArea, it->iAddress);
  }
  reply.iChanges.clear();
}

// Acts on the first word only, and a word that is no known command gets no answer. Changes to
// links take effect in memory at once, so a later line of the same request sees them.
void AreaManager::processCommand(const Node& link, std::string_view line, Reply& reply) {
  std::string_view word = firstWord(line);
  if (word.empty()) return;
  std::string& out = reply.iMessage.iBody;
  const NetAddr& who = link.iAddress;
  if (word[0] == '+') {
    const std::string tag(word.substr(1));
    Area* area = tag.empty() ? nullptr : findArea(iCfg.iEchoAreas, tag);
    if (!area) {
      // A tag that could not stand in the areas file is never asked for.
      if (!tag.empty() && !isAcceptableTag(tag))
        logMessage(0, "Refused area tag '%s' from %s", printable(tag).c_str(), who.toString().c_str());
      // An uplink search that ended in a failure also reads " unknown area." here; the reason is
      // in the log or in iFailed, not in the answer.
      const bool forwarded = isAcceptableTag(tag) && forwardRequest(link, tag, reply);
      appendTagLine(out, tag, forwarded ? " request forwarded." : " unknown area.");
    } else if (link.areaAccess(area) == 0) {
      appendTagLine(out, tag, " access deny.");
    } else if (addLink(*area, who)) {
      // Recorded only when addLink() really added something; otherwise takeBack() would remove a
      // link that stood before the request.
      reply.iChanges.push_back({area, who, true});
      appendTagLine(out, tag, " linked.");
    } else {
      appendTagLine(out, tag, " already linked.");
    }
    return;
  }
  if (word[0] == '-') {
    const std::string tag(word.substr(1));
    Area* area = tag.empty() ? nullptr : findArea(iCfg.iEchoAreas, tag);
    // Unlike '+', an unknown tag gets no answer line and no uplink is asked. Access is not checked
    // either: a link may leave an area it could not join now.
    if (!area) return;
    if (removeLink(*area, who)) {
      reply.iChanges.push_back({area, who, false});
      appendTagLine(out, tag, " unlinked.");
    } else {
      appendTagLine(out, tag, " not linked.");
    }
    return;
  }
  if (equalsNoCase(word, "%LIST")) sendAreaList(link, reply);
}

// The list is a message of its own, stored at once and ahead of the answer; takeBack() undoes
// links only and does not recall it.
void AreaManager::sendAreaList(const Node& link, Reply& reply) {
  reply.iMessage.iBody += kListLine;
  const MsgHeader& h = reply.iMessage.iHeader;
  // The addresses and the name come from the answer's header, so both messages leave from the same
  // address, with its zone already filled in.
  PackedMessage list = robotMessage(link, NetAddr::fromRaw(h.iOrig), NetAddr::fromRaw(h.iDest),
                                    fieldText(h.iTo, kToSize).c_str(), kListSubject);
  std::string& body = list.iBody;
  body = kListHead;
  for (AreaListIterator it(iCfg.iEchoAreas); it.valid(); it.next()) {
    const Area& area = *it.current();
    if (link.areaAccess(&area) == 0) continue;
    appendPadded(body, area.iTag, kListTagWidth);
    body += " [";
    // A group of 0 means none; written as it is, it would put a NUL into the message text.
    body += area.iGroup != 0 ? area.iGroup : ' ';
    body += "] ";
    body += area.iDescription;
    body += '\r';
  }
  body += kRobotTear;
  // Only the first failure is kept, as it is the one processRequest() returns.
  if (Status st = storeInNetmail(list); !st && reply.iFailed) reply.iFailed = st;
}

bool AreaManager::forwardRequest(const Node& link, const std::string& tag, Reply& reply) {
  for (NodeListIterator it(iCfg.iLinks); it.valid(); it.next()) {
    const Node& uplink = *it.current();
    // Never back to the asker, and never to an uplink that could not
    // accept the request.
    if (uplink.iAddress == link.iAddress || uplink.iAreaFixPassword.empty()) continue;
    switch (scanAvailList(uplink, tag, link, reply)) {
      case Offer::kForwarded: return true;
      // An uplink that lists the area but could not be used ends the search; the uplinks after it
      // are not tried.
      case Offer::kFailed: return false;
      case Offer::kNone: break;
    }
  }
  return false;
}

// First looks for the tag in the uplink's list, then creates the area and asks for it. A list that
// is not set, cannot be opened or lacks the tag gives kNone, and the caller moves on to the next
// uplink; kFailed is for what goes wrong after a match.
Offer AreaManager::scanAvailList(const Node& uplink, const std::string& tag, const Node& link, Reply& reply) {
  if (uplink.iAvailList.empty()) return Offer::kNone;
  consolePrintf("Scanning availlist %s\n", uplink.iAvailList.c_str());
  // A FIFO or a device named there must not hold up the run.
  std::unique_ptr<File> file = Env::get().open(uplink.iAvailList, OpenMode::kRead, nullptr, OpenRule::kRegular);
  if (!file) return Offer::kNone;

  std::string word;
  std::string line;
  bool dropping = false;  // the rest of a line longer than a read takes
  char buf[8192];
  // Tests the first word of the collected line and empties the line for the next one. A line
  // "Fido.Talk  Chat" matches a request for FIDO.TALK and leaves "Fido.Talk" in word, which is
  // used after the loop. A line that starts with a blank has an empty first word and does not
  // match.
  auto lineEnds = [&]() {
    size_t end = line.find_first_of(" \t\n\r");
    word.assign(line, 0, end);
    line.clear();
    return !word.empty() && equalsNoCase(word, tag);
  };
  bool hit = false;
  // line and dropping live outside the loop, so a line split between two reads is joined. End of
  // file and a read error both end the search.
  for (long got; !hit && (got = file->read(buf, sizeof buf)) > 0;) {
    for (long i = 0; i < got && !hit; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        // The start of a line being dropped was tested when it reached the limit, so its end only
        // clears the flag.
        if (!dropping) hit = lineEnds();
        dropping = false;
        line.clear();
        continue;
      }
      if (dropping) continue;
      line += c;
      // Tested as soon as it holds 1022 characters; whatever follows up to the newline is skipped.
      if (line.size() == kAvailLineMax) {
        hit = lineEnds();
        dropping = true;
      }
    }
  }
  // The last line may lack its newline.
  if (!hit && !dropping && !line.empty()) hit = lineEnds();
  file->close();
  if (!hit) return Offer::kNone;

  // The file's spelling becomes the tag. The uplink is asked before the
  // areas file names the area: a run stopped in between asks again next
  // time (the uplink answers "already linked"), while an area in the file
  // whose uplink was never asked would never be fed.
  Area* area = nullptr;
  // makeArea() checks the word with isAcceptableTag() before it goes into a message, and links the
  // uplink. Its status is dropped here, so no failure reaches iFailed and the other commands of
  // the request still stand.
  if (!makeArea(uplink, word, chooseAka(iCfg, link.iAddress), &area)) return Offer::kFailed;
  // The uplink's robot expects the password in the subject line and the command in the body.
  if (Status st = sendToLink(uplink, kForwardTo, uplink.iAreaFixPassword, "+" + word); !st) {
    dropArea(area);
    if (reply.iFailed) reply.iFailed = st;
    return Offer::kFailed;
  }
  // The asker is linked before commitArea(), so that one rewrite puts both the uplink and the
  // asker into the file.
  addLink(*area, link.iAddress);
  if (!commitArea(area)) return Offer::kFailed;
  // Recorded only once the area is there to stay: takeBack() follows this pointer, which would
  // dangle after a dropArea().
  reply.iChanges.push_back({area, link.iAddress, true});
  return Offer::kForwarded;
}

// For an area just made only, as its base files are deleted whatever they hold. The caller must
// not use the pointer afterwards; the path is copied first for the same reason.
void AreaManager::dropArea(Area* area) {
  const std::string path = area->iPath;
  iCfg.iEchoAreas.remove(*area);
  Env& env = Env::get();
  env.remove(sqdPathOf(path));
  env.remove(sqiPathOf(path));
}

// Full paths are compared, so two spellings of one place match. This also finds a configured area
// whose base is not on disk yet, which a look at the files would miss.
bool AreaManager::isAreaPath(const std::string& path) const {
  const std::string wanted = fullPath(path);
  auto same = [&](const Area* a) { return a && !a->iPath.empty() && fullPath(a->iPath) == wanted; };
  for (const AreaList* list : {&iCfg.iEchoAreas, &iCfg.iNetAreas, &iCfg.iLocalAreas})
    for (AreaListIterator it(*list); it.valid(); it.next())
      if (same(it.current())) return true;
  return same(iCfg.iBadArea.get()) || same(iCfg.iDupeArea.get());
}

// Tries the name itself, then "_1" to "_999": if talk is taken, talk_1 is next.
bool AreaManager::freeAreaPath(const std::string& wanted, std::string* path) const {
  for (int n = 0; n <= kMaxNameSuffix; ++n) {
    std::string p = wanted;
    if (n > 0) {
      p += '_';
      p += std::to_string(n);
    }
    // Later suffixes are no shorter, so none of them would fit either.
    if (p.size() > Area::kMaxPath) return false;
    // The reply index and the journal count too: left over from an earlier base, they would be
    // taken for the new one's.
    const std::string taken[] = {p,
                                 sqdPathOf(p),
                                 sqdPathOf(p, true),
                                 sqiPathOf(p),
                                 sqiPathOf(p, true),
                                 replyIndexFile(p),
                                 journalPathFor(sqdPathOf(p)),
                                 newPathFor(sqdPathOf(p))};
    bool free = !isAreaPath(p);
    for (const std::string& t : taken) free = free && !somethingAt(t);
    if (free) {
      *path = p;
      return true;
    }
  }
  return false;
}

// For an area no uplink has to be asked for. On failure *created is not written, while makeArea()
// sets it to null.
Status AreaManager::createArea(const Node& from, const std::string& tag, const NetAddr& aka, Area** created) {
  Area* made = nullptr;
  if (Status st = makeArea(from, tag, aka, &made); !st) return st;
  if (Status st = commitArea(made); !st) return st;
  *created = made;
  return Status::ok();
}

// The area it returns is in memory and its base on disk, but the areas file does not name it yet:
// the caller must go on to commitArea() or dropArea(). On failure nothing is added to the list.
Status AreaManager::makeArea(const Node& from, const std::string& tag, const NetAddr& aka, Area** created) {
  *created = nullptr;
  if (!isAcceptableTag(tag)) {
    logMessage(0, "Refused area tag '%s' from %s", printable(tag).c_str(), from.iAddress.toString().c_str());
    return Status::error(Status::Code::kInvalid, "Refused area tag '" + printable(tag) + "'");
  }
  if (iCfg.iNewAreaPath.size() < 3) {
    logMessage(0, "NewAreaPath not definded. unable to create area.");
    return Status::error(Status::Code::kInvalid, "NewAreaPath not definded.");
  }
  // Checked before anything is created, so no directory or base is left behind for an area the
  // file could not take.
  if (!canChangeAreas())
    return Status::error(Status::Code::kInvalid, "Areas file '" + iCfg.iAreasCfg + "' cannot be rewritten");
  const std::string shown = printable(tag);
  // Logs the reason here because a caller may drop the status, as scanAvailList() does.
  auto failed = [&](Status::Code code, const std::string& why) {
    logMessage(0, "Unable to create area %s: %s", shown.c_str(), why.c_str());
    return Status::error(code, why);
  };

  Env& env = Env::get();
  if (!env.isDirectory(iCfg.iNewAreaPath) && !env.makeDirs(iCfg.iNewAreaPath))
    return failed(Status::Code::kIoError, "cannot make the directory " + iCfg.iNewAreaPath);
  const std::string wanted = joinPath(iCfg.iNewAreaPath, newAreaFileName(tag, iCfg.iNewAreaMode));
  std::string path;
  // freeAreaPath() would refuse this as well, but the log would then blame a lack of free names.
  if (wanted.size() > Area::kMaxPath)
    return failed(Status::Code::kInvalid, "the path of its base would pass " + std::to_string(Area::kMaxPath) +
                                              " characters");
  if (!freeAreaPath(wanted, &path))
    return failed(Status::Code::kExists, "no free name for its base under " + iCfg.iNewAreaPath);

  // The base is there before anyone is told of the area.
  std::unique_ptr<MsgArea> base;
  if (Status st = openBase(path, BaseOpenMode::kCreate, BaseType::kSquish, kEchoArea, &base); !st)
    return failed(st.code(), st.message());
  if (!base->close()) {
    // No list holds the area yet, so the files are removed directly and not through dropArea().
    env.remove(sqdPathOf(path));
    env.remove(sqiPathOf(path));
    return failed(Status::Code::kIoError, "cannot write the message base " + path);
  }
  base.reset();

  auto area = std::make_unique<Area>(tag);
  area->setDescription(kCreatedDescription);
  area->iPath = path;
  area->iKind = AreaKind::ECHO;
  area->iBaseType = BaseType::kSquish;
  area->iAka = aka;
  addLink(*area, from.iAddress);
  // Taken before the move, which leaves the unique_ptr null.
  Area* made = area.get();
  if (!addArea(iCfg.iEchoAreas, std::move(area))) {
    env.remove(sqdPathOf(path));
    env.remove(sqiPathOf(path));
    return failed(Status::Code::kExists, "an area of that tag is there");
  }
  *created = made;
  return Status::ok();
}

// Its line is in the areas file before its base takes a message; an area
// that cannot be written there goes again.
Status AreaManager::commitArea(Area* area) {
  // Copied now, since the failure branch logs the tag after dropArea() has removed the area.
  const std::string shown = printable(area->iTag);
  if (Status st = rewriteAreasFile(iCfg); !st) {
    dropArea(area);
    logMessage(0, "Unable to create area %s: %s", shown.c_str(), st.message().c_str());
    return st;
  }
  logMessage(0, "Area %s created.", shown.c_str());
  return Status::ok();
}

Status AreaManager::sendToLink(const Node& link, const std::string& toName, const std::string& subject,
                               const std::string& body) {
  // Zone 0 marks an own address that is not set for the link; one is then chosen to suit the
  // link's address.
  const NetAddr from = link.iOwnAddress.iZone != 0 ? link.iOwnAddress : chooseAka(iCfg, link.iAddress);
  PackedMessage msg = robotMessage(link, from, link.iAddress, toName.c_str(), subject.c_str());
  msg.iBody = body;
  msg.iBody += kRobotTear;
  return storeInNetmail(msg);
}

}  // namespace qv
