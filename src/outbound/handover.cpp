#include "outbound/handover.h"

#include <algorithm>
#include <string>
#include <vector>

#include "config/sysconfig.h"
#include "outbound/archiving.h"
#include "outbound/flowfile.h"
#include "outbound/outpacket.h"
#include "platform/env.h"
#include "platform/freename.h"
#include "log/log.h"
#include "support/textcase.h"

namespace qv {

namespace {

constexpr const char* kNoteBare = "bare";
constexpr const char* kNoteBundle = "bundle";

char normalFlavour(char flavour) {
  char f = upperAscii(flavour);
  return (f == 'O' || f == 'N') ? 'F' : f;
}

// A regular file, not a link to one.
bool isPlainFile(const std::string& path) {
  Env& env = Env::get();
  return env.isFile(path) && env.readLink(path).empty();
}

// Writes the note (its path) before the first change of a hand-over.
bool writeNote(const std::string& note, const std::string& text) {
  Env& env = Env::get();
  env.remove(note);
  std::unique_ptr<File> f = env.open(note, OpenMode::kExclusive);
  bool ok = f && f->write(text.data(), text.size()) && f->close();
  if (!ok) {
    logMessage(0, "Unable to write file '%s'", note.c_str());
    env.remove(note);
  }
  return ok;
}

void removeNote(const std::string& note) {
  if (!Env::get().remove(note) && Env::get().exists(note)) logMessage(0, "Unable to remove '%s'", note.c_str());
}

// Moves from back into the work directory: under preferred when it is free,
// else under the next free counter with the same extension. The name it got
// in *keptAs; false when it could not be moved.
bool moveBack(const std::string& from, const std::string& preferred, std::string* keptAs) {
  std::string dir, name;
  splitPath(preferred, &dir, &name);
  const std::string ext = extensionOf(preferred);
  const unsigned long counter = nameCounter(name);
  auto names = [&](int n) {
    return n == 0 ? preferred : joinPath(dir, counterName(counter + static_cast<unsigned long>(n), ext));
  };
  FreeName target;
  Status moved = renameToFreeName(from, names, &target);
  if (moved) {
    if (keptAs) *keptAs = target.iName;
    return true;
  }
  logMessage(0, "Unable to move %s back to %s", from.c_str(), target.iName.c_str());
  return false;
}

// A path the notes may name in the outbound tree: under its base path, no
// ".." on the way, and shaped like a bundle or packet name.
bool isOutboundFileName(const HandOverPlace& place, const std::string& path) {
  const std::string& base = place.iNames.base();
  if (base.empty() || path.compare(0, base.size(), base) != 0) return false;
  if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos) return false;
  return isMadeOutboundName(baseName(path));
}

bool isWorkFileName(const HandOverPlace& place, const std::string& path) {
  std::string dir;
  splitPath(path, &dir, nullptr);
  return dir == place.iWorkDir && path.find('\n') == std::string::npos;
}

// The lines of a note; false when it is not whole (the run was killed while
// it was written, so nothing after it happened either).
bool readNote(const std::string& note, std::vector<std::string>* lines) {
  std::unique_ptr<File> f = Env::get().open(note, OpenMode::kRead, nullptr, OpenRule::kRegularNoLink);
  if (!f) return false;
  std::string text;
  char buf[4096];
  long n;
  while ((n = f->read(buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 16 * 1024) return false;
  }
  if (n < 0 || text.empty() || text.back() != '\n') return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines->push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// The node a note names (its last line); false for a note without one.
bool notedNode(const std::vector<std::string>& lines, size_t at, NetAddr* node) {
  return lines.size() == at + 1 && node->parse(lines[at]) && node->isValid();
}

// One note left by a killed hand-over of packet (its work name). What lies
// in a node's outbound is judged under that node's busy flag, so that no
// mailer sends, nor another PACK lists, what is being taken back: a file
// the node's flow file lists already is whole and stays; one it does not
// list goes back (a bare packet) or goes (a bundle). A line the killed run
// left torn in a flow file is cut off first. False when the node
// stayed busy: the note and what it names stay for the next try.
bool recoverNote(const HandOverPlace& place, const std::string& note, const std::string& packet) {
  Env& env = Env::get();
  std::vector<std::string> lines;
  NetAddr node;
  if (readNote(note, &lines)) {
    if ((lines.size() == 2 || lines.size() == 3) && lines[0] == kNoteBare && isOutboundFileName(place, lines[1])) {
      const std::string& moved = lines[1];
      // Out of the work directory and maybe not listed.
      if (!env.exists(packet) && isPlainFile(moved)) {
        const bool known = notedNode(lines, 2, &node);
        BusyFlag flag(place.iNames, node, place.iCfg.iBusyFlagLimit);
        if (known && !flag.lock()) {
          logMessage(0, "%s is busy, what an interrupted PACK left waits for the next PACK", node.toString().c_str());
          return false;
        }
        if (known) tidyFlowFiles(place.iNames, node);
        if (known && flowFilesList(place.iNames, node, moved)) {
          logMessage(0, "Packet %s of an interrupted PACK is listed, kept", moved.c_str());
        } else {
          std::string keptAs;
          if (!moveBack(moved, packet, &keptAs)) return true;  // the note stays for the next rebuild
          logMessage(0, "Packet %s of an interrupted PACK moved back to %s", moved.c_str(), keptAs.c_str());
        }
      }
    } else if ((lines.size() == 3 || lines.size() == 4) && lines[0] == kNoteBundle &&
               isWorkFileName(place, lines[1]) && isOutboundFileName(place, lines[2])) {
      const std::string& renamed = lines[1];
      const std::string& bundle = lines[2];
      if (!env.exists(packet) && env.exists(renamed) && env.exists(bundle)) {
        const bool known = notedNode(lines, 3, &node);
        BusyFlag flag(place.iNames, node, place.iCfg.iBusyFlagLimit);
        if (known && !flag.lock()) {
          logMessage(0, "%s is busy, what an interrupted PACK left waits for the next PACK", node.toString().c_str());
          return false;
        }
        if (known) tidyFlowFiles(place.iNames, node);
        if (known && flowFilesList(place.iNames, node, bundle)) {
          // Listed, so it was whole: the mailer may be sending it already.
          if (!env.remove(renamed)) {
            logMessage(0, "Unable to remove '%s'", renamed.c_str());
            return true;
          }
          logMessage(0, "Bundle %s of an interrupted PACK is listed, kept; its packet %s removed", bundle.c_str(),
                     renamed.c_str());
        } else {
          // Not listed, whole or not: it goes, and the packet is bundled again.
          if (!env.remove(bundle)) {
            logMessage(0, "Unable to remove '%s'", bundle.c_str());
            return true;
          }
          logMessage(0, "Bundle %s of an interrupted PACK removed", bundle.c_str());
        }
      }
    }
  }
  if (!env.remove(note)) logMessage(0, "Unable to remove '%s'", note.c_str());
  return true;
}

}  // namespace

HandOverPlace handOverPlace(const SystemConfig& cfg) {
  std::string base = cfg.iOutbound.value_or(std::string());
  if (!base.empty()) base = trimTrailingSeparators(fullPath(base));
  OutboundNames names(base, cfg.iMainAddress.iZone);
  std::string workDir = names.configured() ? names.base() + ".sq" : std::string();
  return HandOverPlace{cfg, std::move(names), std::move(workDir)};
}

HandOver moveToOutbound(const HandOverPlace& place, const NetAddr& addr, const std::string& packet, char flavour,
                        char prefix, std::string* keptAs) {
  if (keptAs) keptAs->clear();
  const char flav = normalFlavour(flavour);
  const std::string note = handOverNoteName(packet);
  const unsigned long counter = nameCounter(baseName(packet));
  const std::string dir = place.iNames.outboundDirectory(addr);
  // Each name is noted before the packet moves to it.
  bool noted = false;
  bool noteFailed = false;
  FreeName got;
  Status moved = renameToFreeName(
      packet, [&](int n) { return joinPath(dir, barePacketName(counter + static_cast<unsigned long>(n))); }, &got,
      [&](const std::string& to) {
        if (!writeNote(note, std::string(kNoteBare) + "\n" + to + "\n" + addr.toString() + "\n")) {
          noteFailed = true;
          return Status::error(Status::Code::kIoError, "No note for " + packet);
        }
        noted = true;
        return Status::ok();
      });
  const std::string& target = got.iName;
  if (!moved) {
    if (!noteFailed) {
      if (noted) removeNote(note);
      logMessage(0, "Unable to move %s to %s", packet.c_str(), target.c_str());
    }
    if (keptAs) *keptAs = packet;
    return HandOver::kKept;
  }
  consolePrintf("move: %s %s \n", packet.c_str(), target.c_str());
  AttachOutcome attached = attachFile(place.iNames, addr, flav, prefix, target, place.iCfg.iBusyFlagLimit);
  if (attached == AttachOutcome::kAttached) {
    logMessage(1, "Listed '%s' for %s", target.c_str(), addr.toString().c_str());
    removeNote(note);
    return HandOver::kDone;
  }
  // Not listed, so the mailer would never send it: back to the work
  // directory for the next PACK. When that fails too the note stays, and
  // the next rebuild of the registry tries again.
  if (moveBack(target, packet, keptAs)) removeNote(note);
  return attached == AttachOutcome::kBusy ? HandOver::kBusy : HandOver::kKept;
}

HandOver packIntoBundle(const HandOverPlace& place, const NetAddr& link, const std::string& packet, char flavour,
                        std::string* keptAs) {
  Env& env = Env::get();
  if (keptAs) *keptAs = packet;
  const char flav = normalFlavour(flavour);
  const ArchiverDef* packer =
      place.iCfg.iDefaultPacker ? findArchiver(place.iCfg.iArchivers, *place.iCfg.iDefaultPacker) : nullptr;
  if (!packer) {
    logMessage(0, "No packer found");
    return HandOver::kKept;
  }
  // The names of the hand-over, made before its first step.
  const std::string note = handOverNoteName(packet);
  const std::string renamed = bundlingName(packet);
  const std::string bundle = freeBundleName(place.iNames, link, env.localTime(env.now()).weekday);
  if (bundle.empty()) {
    logMessage(0, "No free bundle name for %s", link.toString().c_str());
    return HandOver::kKept;
  }
  if (!writeNote(note, std::string(kNoteBundle) + "\n" + renamed + "\n" + bundle + "\n" + link.toString() + "\n"))
    return HandOver::kKept;

  consolePrintf("%s -- %s\n", packet.c_str(), renamed.c_str());
  if (!env.renameNoReplace(packet, renamed)) {
    logMessage(0, "Unable to rename %s to %s", packet.c_str(), renamed.c_str());
    removeNote(note);
    return HandOver::kKept;
  }
  consolePrintf("Sys: %s\n", renamed.c_str());
  Status packed = runArchiverCommand(packer->iAdd, bundle, renamed);
  if (packed.isOk() && !isPlainFile(bundle)) {
    packed = Status::error(Status::Code::kIoError, "Archiver made no bundle '" + bundle + "'");
  }
  AttachOutcome attached = AttachOutcome::kFailed;
  if (packed.isOk()) {
    attached = attachFile(place.iNames, link, flav, '^', bundle, place.iCfg.iBusyFlagLimit);
  } else {
    logMessage(0, "%s", packed.message().c_str());
    consolePrintf("Error while packing %s\n", packet.c_str());
  }
  if (attached == AttachOutcome::kAttached) {
    logMessage(1, "Listed '%s' for %s", bundle.c_str(), link.toString().c_str());
    // In the bundle now. A packet that cannot be removed is recovered by
    // the next rebuild and sent once more.
    if (!env.remove(renamed)) logMessage(0, "Unable to remove '%s'", renamed.c_str());
    removeNote(note);
    if (keptAs) keptAs->clear();
    return HandOver::kDone;
  }
  // Nothing of a failed bundle is left for the mailer to find.
  if (env.exists(bundle) && !env.remove(bundle)) logMessage(0, "Unable to remove '%s'", bundle.c_str());
  if (moveBack(renamed, packet, keptAs)) removeNote(note);
  return attached == AttachOutcome::kBusy ? HandOver::kBusy : HandOver::kKept;
}

bool recoverHandOvers(const HandOverPlace& place) {
  Env& env = Env::get();
  bool changed = false;
  // The packets of notes that wait for a busy node keep their names.
  std::vector<std::string> waiting;
  for (const DirEntry& e : env.listDir(place.iWorkDir)) {
    if (!e.isFile || !isHandOverNoteName(e.name)) continue;
    const std::string note = joinPath(place.iWorkDir, e.name);
    const std::string packet = notedPacket(note);
    if (recoverNote(place, note, packet))
      changed = true;
    else
      waiting.push_back(bundlingName(packet));
  }
  for (const DirEntry& e : env.listDir(place.iWorkDir)) {
    if (!e.isFile || !isPacketName(e.name)) continue;
    const std::string renamed = joinPath(place.iWorkDir, e.name);
    if (std::find(waiting.begin(), waiting.end(), renamed) != waiting.end()) continue;
    const std::string preferred =
        joinPath(place.iWorkDir, workPacketName(nameCounter(e.name), 'O', PacketKind::kBundled));
    std::string keptAs;
    if (moveBack(renamed, preferred, &keptAs)) {
      logMessage(0, "Packet %s of an interrupted PACK renamed back to %s", renamed.c_str(), keptAs.c_str());
      changed = true;
    }
  }
  return changed;
}

}  // namespace qv
