#include "toss/tosspkt.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "addr/filenames.h"
#include "config/nodes.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/freename.h"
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

// As an end offset this makes running out of file the normal finish; before any other end it is a
// failure.
constexpr uint64_t kToTheEnd = UINT64_MAX;

// Appends the bytes of f from offset up to end (or to the end of the file).
bool copyBytes(File& f, uint64_t offset, uint64_t end, PacketFile& out) {
  std::vector<char> buf(kCopyPiece);
  while (offset < end) {
    size_t want = size_t(std::min<uint64_t>(buf.size(), end - offset));
    // A read may return less than asked, so the offset moves by what came: 100000 bytes take at
    // least two rounds, 65536 and then 34464.
    long got = f.readAt(offset, buf.data(), want);
    if (got < 0) return false;
    if (got == 0) return end == kToTheEnd;
    if (!out.appendBytes(buf.data(), size_t(got))) return false;
    offset += uint64_t(got);
  }
  return true;
}

}  // namespace

PacketTosser::PacketTosser(SystemConfig& cfg, AreaWriter& writer)
    : iCfg(cfg), iWriter(writer), iAreaManager(cfg, writer) {}

void PacketTosser::forgetAreas() { iEchoAreas.clear(); }

// The echo area of a tag as it stands in the AREA line, by its name (the
// tag without the spaces around it); the areas found are kept by their
// tags, since a packet names the same few again and again.
Area* PacketTosser::echoArea(const std::string& tag, std::string_view name) {
  auto known = iEchoAreas.find(tag);
  if (known != iEchoAreas.end()) return known->second;
  Area* area = findArea(iCfg.iEchoAreas, std::string(name));
  if (area) iEchoAreas.emplace(tag, area);
  return area;
}

Placement PacketTosser::tossMessage(PackedMessage& msg) {
  msg.iHeader.iAttr &= kTossedAttrMask;
  const Area* to = destination(msg);
  return iWriter.place(to, msg, iPkt.origin());
}

const Area* PacketTosser::destination(const PackedMessage& msg) {
  const std::string& tag = msg.iAreaTag;
  // The area known for echomail is looked up before the message's lines
  // are said; what is said of the message (netmail, a refusal, a new area)
  // comes after them.
  const bool echo = !tag.empty() && iToUs;
  const std::string_view name = trimSpaces(tag);
  Area* known = echo ? echoArea(tag, name) : nullptr;

  consoleLine({"Mail for Area '", tag, "'"});
  // The attributes as "%02x" gives them: lower-case hex, at least two
  // digits. The line is put together without printf: it is one a message.
  char attr[8];
  char* end = std::to_chars(attr, attr + sizeof attr, unsigned(msg.iHeader.iAttr), 16).ptr;
  if (end - attr == 1) {
    attr[1] = attr[0];
    attr[0] = '0';
    end = attr + 2;
  }
  logLine(2, {"Mail for Area '", tag, "' (Attr: ", std::string_view(attr, size_t(end - attr)), ")"});

  if (!echo) {
    logMessage(2, "NetMail (Attr: %02x)", unsigned(msg.iHeader.iAttr));
    const Area* net = findArea(iCfg.iNetAreas, "NETMAIL");
    if (!net) logMessage(0, "NETMAIL area not found.");
    return net;
  }

  if (iFrom == InboundKind::kNormal && !iVouched) {
    // No mailer session vouched for this link: only its password does.
    if (!iUnvouchedSaid)
      logMessage(0, "Packet '%s' came through the unprotected inbound without its link's password.", iPath.c_str());
    iUnvouchedSaid = true;
    logMessage(0, "Unable to toss into area %s.", tag.c_str());
    return nullptr;
  }

  if (known) return known;
  // A link that may create areas gets the area; its line is in the areas
  // file before the message is stored.
  Status made = Status::error(Status::Code::kInvalid, "not created");
  if (iLink && iLink->iMayCreateAreas) {
    Area* created = nullptr;
    made = iAreaManager.createArea(*iLink, std::string(name), iPkt.destination(), &created);
    if (made) {
      iEchoAreas.emplace(tag, created);
      return created;
    }
  }

  if (!iLink) {
    logMessage(0, "Unable to toss into area %s.", tag.c_str());
    return nullptr;
  }
  // One that may not be made (said already) is refused mail.
  if (iLink->iMayCreateAreas && made.code() != Status::Code::kInvalid) {
    logMessage(0, "Unable to create area (system failure).");
    return nullptr;
  }
  // Without a bad area the area writer says only that.
  if (iCfg.iBadArea) logMessage(0, "%s not allowed to create new area.", iPkt.origin().toString().c_str());
  return nullptr;
}

bool keepRest(const TossedPacket& tossed, const std::vector<bool>& keep, std::string* restPath) {
  Env& env = Env::get();
  const std::string tmp = restPacketName(tossed.iPath);
  env.remove(tmp);
  PacketFile again, out;
  if (!again.openForReading(tossed.iPath)) return false;
  out.header() = again.header();
  bool ok = out.openForWriting(tmp);
  std::unique_ptr<File> raw = env.open(tossed.iPath, OpenMode::kRead, nullptr, OpenRule::kRegular);
  ok = ok && raw;
  PackedMessage m;
  // As it lies in the packet, or read again with the links that had their
  // copy in its SEEN-BY.
  auto put = [&](const PlacedMessage& p) {
    if (p.iLinkCount == 0) return copyBytes(*raw, p.iStart, p.iEnd, out);
    while (again.lastMessageEnd() < p.iStart)
      if (readPackedMessage(again, m).iOutcome != ReadOutcome::kMessage) return false;
    if (again.lastMessageEnd() != p.iStart || readPackedMessage(again, m).iOutcome != ReadOutcome::kMessage ||
        again.lastMessageEnd() != p.iEnd)
      return false;
    for (uint32_t i = 0; i < p.iLinkCount; ++i) m.addSeenBy(tossed.iLinks[p.iFirstLink + i]);
    return writePackedMessage(out, m);
  };
  for (size_t i = 0; ok && i < tossed.iPlaced.size(); ++i)
    if (i < keep.size() && keep[i]) ok = put(tossed.iPlaced[i]);
  if (ok && tossed.iStopped) ok = put(tossed.iStop) && copyBytes(*raw, tossed.iStop.iEnd, kToTheEnd, out);
  raw.reset();
  again.close();
  ok = out.close() && ok;
  if (ok) {
    std::string dir, name;
    splitPath(tossed.iPath, &dir, &name);
    const unsigned long counter = static_cast<unsigned long>(env.now());
    FreeName got;
    ok = renameToFreeName(
             tmp, [&](int n) { return joinPath(dir, barePacketName(counter + static_cast<unsigned long>(n))); }, &got)
             .isOk();
    if (ok) *restPath = got.iName;
  }
  if (!ok) env.remove(tmp);
  return ok;
}

TossedPacket PacketTosser::tossPacket(const std::string& path, InboundKind from) {
  iPath = path;
  iFrom = from;
  TossedPacket tossed;
  tossed.iPath = path;
  iUnvouchedSaid = false;
  Env& env = Env::get();

  if (Status opened = iPkt.openForReading(path); !opened) {
    // A file shorter than a packet header is garbled; one that cannot be
    // opened stays as it is for a later run.
    if (opened.code() == Status::Code::kCorrupt) {
      const int64_t size = env.fileSize(path);
      tossed.iSize = size > 0 ? uint64_t(size) : 0;
      logMessage(0, "Garbled packet.");
      tossed.iResult = PacketResult::kGarbled;
      return tossed;
    }
    logMessage(0, "Unable to open '%s'", path.c_str());
    tossed.iResult = PacketResult::kLeft;
    return tossed;
  }
  const int64_t size = iPkt.fileSize();
  tossed.iSize = size > 0 ? uint64_t(size) : 0;

  const NetAddr origin = iPkt.origin();
  iLink = findNode(iCfg.iLinks, origin);
  iToUs = iCfg.isSystemAddress(iPkt.destination());
  const std::string originText = origin.toString(), destText = iPkt.destination().toString();
  logMessage(1, iLink ? "Tossing packet '%s' from %s to %s (prot)." : "Tossing packet '%s' from %s to %s.",
             path.c_str(), originText.c_str(), destText.c_str());

  const bool passwordMatches = iLink && equalsNoCase(iLink->iPacketPassword, iPkt.password());
  if (iLink && iLink->iPacketPasswordCheck && !passwordMatches) {
    iPkt.close();
    logMessage(0, "Wrong password in PKT '%s'.", path.c_str());
    tossed.iResult = PacketResult::kWrongPassword;
    return tossed;
  }
  iVouched = passwordMatches && !iLink->iPacketPassword.empty();

  PackedMessage msg;
  uint32_t count = 0;
  bool noPlace = false;
  ReadResult last;
  for (;;) {
    PlacedMessage at;
    at.iStart = iPkt.lastMessageEnd();
    last = readPackedMessage(iPkt, msg);
    if (last.iOutcome != ReadOutcome::kMessage) break;
    ++count;
    at.iEnd = iPkt.lastMessageEnd();
    Placement p = tossMessage(msg);
    at.iArea = p.iArea;
    at.iFirstLink = uint32_t(tossed.iLinks.size());
    at.iLinkCount = uint32_t(p.iForwarded.size());
    at.iDupeKey = p.iDupeKey;
    at.iDuplicate = p.iDuplicate;
    tossed.iLinks.insert(tossed.iLinks.end(), p.iForwarded.begin(), p.iForwarded.end());
    if (p.iPlaced == Placed::kStored) tossed.iPlaced.push_back(at);
    if (p.iPlaced == Placed::kNoPlace) noPlace = true;
    if (p.iPlaced == Placed::kFailed) {
      tossed.iStopped = true;
      tossed.iStop = at;
      tossed.iStopReason = std::move(p.iStatus);
      break;
    }
  }
  iPkt.close();
  tossed.iCount = count;
  logMessage(2, "%u messages.", count);

  if (!tossed.iStopped && last.iOutcome == ReadOutcome::kGarbled) {
    logMessage(0, "Garbled packet.");
    tossed.iResult = PacketResult::kGarbled;
    return tossed;
  }
  tossed.iResult = noPlace ? PacketResult::kGarbled : PacketResult::kTossed;
  return tossed;
}

}  // namespace qv
