#include "toss/tosspkt.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "config/nodes.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "platform/env.h"
#include "support/textcase.h"

namespace qv {

namespace {

// Tossed messages lose Received, Sent, InTransit, Orphan, KillSent, Local,
// Hold and the base's own bits.
constexpr uint32_t kTossedAttrMask = 0xFC13;

constexpr size_t kCopyPiece = 64 * 1024;

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Appends the bytes of file from offset to its end.
bool copyTail(const std::string& file, uint64_t offset, PacketFile& out) {
  std::unique_ptr<File> f = Env::get().open(file, OpenMode::kRead, nullptr, OpenRule::kRegular);
  if (!f) return false;
  std::vector<char> buf(kCopyPiece);
  for (;;) {
    long got = f->readAt(offset, buf.data(), buf.size());
    if (got < 0) return false;
    if (got == 0) return true;
    if (!out.appendBytes(buf.data(), size_t(got))) return false;
    offset += uint64_t(got);
  }
}

}  // namespace

PacketTosser::PacketTosser(SystemConfig& cfg, AreaWriter& writer) : iCfg(cfg), iWriter(writer) {}

PacketTosser::Placed PacketTosser::stop(const Status& why) {
  iStopReason = why;
  return Placed::kStop;
}

// Into an area that takes netmail or refused mail, kept open.
PacketTosser::Placed PacketTosser::store(Area& area, PackedMessage& msg) {
  Status st = iWriter.storeMessage(area, msg, true);
  if (st) return Placed::kDone;
  if (mayPass(st)) return stop(st);
  if (&area == iCfg.iBadArea.get()) return Placed::kNoPlace;
  return toBadArea(msg);
}

PacketTosser::Placed PacketTosser::toBadArea(PackedMessage& msg) {
  Area* bad = iCfg.iBadArea.get();
  if (!bad) {
    logMessage(0, "BadArea not found.");
    return Placed::kNoPlace;
  }
  // The sysop sees there where it was going.
  std::string tag;
  if (!msg.iAreaTag.empty() && !getAreaTag(msg.controlInfo(), &tag)) msg.addAreaLine();
  return store(*bad, msg);
}

PacketTosser::Placed PacketTosser::tossMessage(PackedMessage& msg) {
  msg.iHeader.iAttr &= kTossedAttrMask;
  const std::string& tag = msg.iAreaTag;
  const unsigned attr = unsigned(msg.iHeader.iAttr);
  consolePrintf("Mail for Area '%s'\n", tag.c_str());
  logMessage(2, "Mail for Area '%s' (Attr: %02x)", tag.c_str(), attr);

  if (tag.empty() || !iCfg.isSystemAddress(iPkt.destination())) {
    logMessage(2, "NetMail (Attr: %02x)", attr);
    Area* net = findArea(iCfg.iNetAreas, "NETMAIL");
    if (!net) {
      logMessage(0, "NETMAIL area not found.");
      return toBadArea(msg);
    }
    return store(*net, msg);
  }

  const NetAddr origin = iPkt.origin();
  if (iFrom == InboundKind::kNormal && !iVouched) {
    // No mailer session vouched for this link: only its password does.
    if (!iUnvouchedSaid)
      logMessage(0, "Packet '%s' came through the unprotected inbound without its link's password.", iPath.c_str());
    iUnvouchedSaid = true;
    logMessage(0, "Unable to toss into area %s.", tag.c_str());
    return toBadArea(msg);
  }

  const std::string key(trimSpaces(tag));
  if (Area* area = findArea(iCfg.iEchoAreas, key)) {
    EchoToss r = iWriter.tossEchomail(*area, msg, origin);
    switch (r.result) {
      case EchoResult::kStored:
        return Placed::kDone;
      case EchoResult::kRefused:
        logMessage(0, "Unable to toss into area %s.", tag.c_str());
        return toBadArea(msg);
      case EchoResult::kFailed:
        if (mayPass(r.status)) {
          iForwarded = std::move(r.forwarded);
          return stop(r.status);
        }
        return toBadArea(msg);
    }
  }

  if (!iLink) {
    logMessage(0, "Unable to toss into area %s.", tag.c_str());
    return toBadArea(msg);
  }
  const std::string originText = origin.toString();
  if (iLink->iMayCreateAreas) {
    if (iCfg.iNewAreaPath.size() >= 3) {
      // Areas are created by the area manager; until it is here no area
      // results, and the message goes where refused mail goes.
      logMessage(0, "Unable to create area (system failure).");
      return toBadArea(msg);
    }
    logMessage(0, "NewAreaPath not definded. unable to create area.");
  }
  if (!iCfg.iBadArea) {
    logMessage(0, "BadArea not found.");
    return Placed::kNoPlace;
  }
  logMessage(0, "%s not allowed to create new area.", originText.c_str());
  return toBadArea(msg);
}

// The message the toss stopped at and everything after it, in a new packet
// with the same header beside the old one. The links that already had
// their copy of that message are in its SEEN-BY there, so they do not get
// it twice.
bool PacketTosser::writeRest(uint32_t number, uint64_t start, uint64_t end) {
  Env& env = Env::get();
  const std::string tmp = iPath + ".rest";
  env.remove(tmp);
  PacketFile out;
  out.header() = iPkt.header();
  bool ok = out.openForWriting(tmp);
  if (ok && iForwarded.empty()) {
    ok = copyTail(iPath, start, out);
  } else if (ok) {
    PacketFile again;
    PackedMessage m;
    ok = again.openForReading(iPath);
    for (uint32_t n = 0; ok && n < number; ++n) ok = readPackedMessage(again, m).iOutcome == ReadOutcome::kMessage;
    ok = ok && again.lastMessageEnd() == end;
    if (ok) {
      for (const NetAddr& link : iForwarded) m.addSeenBy(link);
      ok = writePackedMessage(out, m) && copyTail(iPath, end, out);
    }
  }
  ok = out.close() && ok;
  if (ok) {
    std::string dir, name;
    splitPath(iPath, &dir, &name);
    unsigned long counter = static_cast<unsigned long>(env.now());
    ok = false;
    for (int tries = 0; tries < 1000 && !ok; ++tries, ++counter) {
      char file[16];
      std::snprintf(file, sizeof file, "%08lx.pkt", counter & 0xFFFFFFFFul);
      std::string target = joinPath(dir, file);
      if (env.exists(target)) continue;
      if (env.renameNoReplace(tmp, target)) {
        iRestPath = target;
        ok = true;
      } else if (!env.exists(target)) {
        break;
      }
    }
  }
  if (!ok) env.remove(tmp);
  return ok;
}

PacketResult PacketTosser::tossPacket(const std::string& path, InboundKind from) {
  iPath = path;
  iFrom = from;
  iRestPath.clear();
  iForwarded.clear();
  iStopReason = Status::ok();
  iUnvouchedSaid = false;
  Env& env = Env::get();

  // Looked at before it is read: a file that cannot be opened stays as it
  // is for a later run, one shorter than a packet header is garbled.
  int error = 0;
  std::unique_ptr<File> probe = env.open(path, OpenMode::kRead, &error, OpenRule::kRegular);
  if (!probe) {
    logMessage(0, "Unable to open '%s'", path.c_str());
    return PacketResult::kLeft;
  }
  const int64_t size = probe->size();
  probe.reset();
  if (size < int64_t(kPacketHeaderSize)) {
    logMessage(0, "Garbled packet.");
    return PacketResult::kGarbled;
  }
  if (!iPkt.openForReading(path)) {
    logMessage(0, "Unable to open '%s'", path.c_str());
    return PacketResult::kLeft;
  }

  const NetAddr origin = iPkt.origin();
  iLink = findNode(iCfg.iLinks, origin);
  const std::string originText = origin.toString(), destText = iPkt.destination().toString();
  logMessage(1, iLink ? "Tossing packet '%s' from %s to %s (prot)." : "Tossing packet '%s' from %s to %s.",
             path.c_str(), originText.c_str(), destText.c_str());

  const bool passwordMatches = iLink && equalsNoCase(iLink->iPacketPassword, iPkt.password());
  if (iLink && iLink->iPacketPasswordCheck && !passwordMatches) {
    iPkt.close();
    logMessage(0, "Wrong password in PKT '%s'.", path.c_str());
    return PacketResult::kWrongPassword;
  }
  iVouched = passwordMatches && !iLink->iPacketPassword.empty();

  PackedMessage msg;
  uint32_t count = 0;
  bool noPlace = false, stopped = false;
  uint64_t start = 0;
  ReadResult last;
  for (;;) {
    start = iPkt.lastMessageEnd();
    last = readPackedMessage(iPkt, msg);
    if (last.iOutcome != ReadOutcome::kMessage) break;
    ++count;
    Placed p = tossMessage(msg);
    if (p == Placed::kNoPlace) noPlace = true;
    if (p == Placed::kStop) {
      stopped = true;
      break;
    }
  }
  const uint64_t end = iPkt.lastMessageEnd();
  iPkt.close();
  logMessage(2, "%u messages.", count);

  if (stopped) {
    // Nothing stored or forwarded so far is repeated: the next run tosses
    // only what is left.
    if (!writeRest(count, start, end)) {
      logMessage(0, "Unable to keep message %u and after of packet '%s' (%s); the packet stays as it is.", count,
                 path.c_str(), iStopReason.message().c_str());
      return PacketResult::kLeft;
    }
    logMessage(0, "Packet '%s' stopped at message %u (%s); it and the rest are kept in '%s'.", path.c_str(), count,
               iStopReason.message().c_str(), iRestPath.c_str());
  } else if (last.iOutcome == ReadOutcome::kGarbled) {
    logMessage(0, "Garbled packet.");
    return PacketResult::kGarbled;
  }
  return noPlace ? PacketResult::kGarbled : PacketResult::kTossed;
}

}  // namespace qv
