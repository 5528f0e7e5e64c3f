/*
 * Builds and recognises the file names of packets, bundles, flow files and busy flags, mostly by
 * formatting numbers as fixed-width hex. The free functions work on text alone, except the search
 * for a free bundle name, which asks Env what exists. OutboundNames maps an address to its place
 * below a base directory, from zone directory to point directory to flow file, and makes those
 * directories on the way, so asking even for a flag's name can touch the disk.
 */
#include "addr/filenames.h"

#include <cstdio>

#include "platform/calendar.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "support/hexdigits.h"
#include "support/textcase.h"

namespace qv {

namespace {

constexpr const char* kRestSuffix = ".rest";
constexpr const char* kNoteSuffix = ".handover";

// Net and node as eight hex digits, net first.
std::string netNodeName(const NetAddr& addr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x%04x", unsigned(addr.iNet), unsigned(addr.iNode));
  return buf;
}

std::string pointName(const NetAddr& addr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", unsigned(addr.iPoint));
  return buf;
}

std::string zoneExtension(uint16_t zone) {
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%03x", unsigned(zone));
  return buf;
}

}  // namespace

// The mask keeps the counter to eight digits where long is 64 bits; counter 0x1a with flavour C
// and a bare packet gives 0000001a.CKT.
std::string workPacketName(unsigned long counter, char flavour, PacketKind kind) {
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.%c%s", counter & 0xFFFFFFFFul, flavour,
                kind == PacketKind::kBare ? "KT" : "UT");
  return name;
}

// Either out pointer may be null, and neither is written when the name does not match.
bool parseWorkPacketName(const std::string& name, char* flavour, PacketKind* kind) {
  PacketKind k;
  if (wildcardMatch("*.?UT", name))
    k = PacketKind::kBundled;
  else if (wildcardMatch("*.?KT", name))
    k = PacketKind::kBare;
  else
    return false;
  // Both patterns need at least four characters, so the third from the end exists and is the one
  // the ? stood for.
  if (flavour) *flavour = upperAscii(name[name.size() - 3]);
  if (kind) *kind = k;
  return true;
}

std::string barePacketName(unsigned long counter) { return counterName(counter, "pkt"); }

std::string counterName(unsigned long counter, const std::string& extension) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.", counter & 0xFFFFFFFFul);
  return name + extension;
}

unsigned long nameCounter(const std::string& name) { return leadingHex(name, 8); }

bool isPacketName(const std::string& name) { return wildcardMatch("*.PKT", name); }

std::string bundlingName(const std::string& packetPath) { return withExtension(packetPath, "PKT"); }

// Only lower-case digits pass, as %x writes them: 0000001a.pkt is accepted, 0000001A.pkt is not.
// The three characters after the dot are not looked at.
bool isMadeOutboundName(const std::string& name) {
  if (name.size() != 12 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string restPacketName(const std::string& packetPath) { return packetPath + kRestSuffix; }

bool isRestPacketName(const std::string& name) { return wildcardMatch("*.PKT.rest", name); }

std::string handOverNoteName(const std::string& packetPath) { return packetPath + kNoteSuffix; }

bool isHandOverNoteName(const std::string& name) { return wildcardMatch(std::string("*") + kNoteSuffix, name); }

std::string notedPacket(const std::string& notePath) {
  if (!isHandOverNoteName(notePath)) return std::string();
  return notePath.substr(0, notePath.size() - std::char_traits<char>::length(kNoteSuffix));
}

// n picks the extension: 0 gives BAD, 7 gives BA7, 42 gives B42. From 100 on it would no longer
// fit three characters, so the result is empty, as it is for a name without a dot.
std::string inboundAsideName(const std::string& path, int n) {
  if (n < 0 || n >= 100 || baseName(path).find('.') == std::string::npos) return std::string();
  char ext[4];
  std::snprintf(ext, sizeof ext, n == 0 ? "BAD" : n < 10 ? "BA%d" : "B%d", n);
  return withExtension(path, ext);
}

std::string workAsideName(const std::string& path, int n) {
  if (n < 0 || n >= 100) return std::string();
  return n == 0 ? path + ".bad" : path + "." + std::to_string(n) + ".bad";
}

std::string bundleName(unsigned net, unsigned node, int weekday, char seq) {
  const char* day = weekdayLetters(weekday);
  char name[32];
  std::snprintf(name, sizeof name, "%04x%04x.%c%c%c", net & 0xFFFF, node & 0xFFFF, lowerAscii(day[0]),
                lowerAscii(day[1]), seq);
  return name;
}

std::string bundlePattern(int weekday) { return std::string("*.") + weekdayLetters(weekday) + "?"; }

bool isBundleName(const std::string& name, int weekday) { return wildcardMatch(bundlePattern(weekday), name); }

// Trailing separators go because the zone extension is appended directly: out/ must give out.002,
// not out/.002.
OutboundNames::OutboundNames(const std::string& base, uint16_t homeZone)
    : iBase(trimTrailingSeparators(base)), iHomeZone(homeZone) {}

std::string OutboundNames::zoneDirectoryName(uint16_t zone) const {
  if (zone == iHomeZone) return iBase;
  return iBase + zoneExtension(zone);
}

std::string OutboundNames::zoneDirectory(uint16_t zone) const {
  std::string dir = zoneDirectoryName(zone);
  if (iBase.empty()) return dir;  // nothing is made at the root or here
  Env& env = Env::get();
  env.makeDirs(iBase);
  // A plain makeDir is enough: the zone directory lies beside iBase, whose parents were just made.
  if (dir != iBase) env.makeDir(dir);
  return dir;
}

std::string OutboundNames::pointDirectory(const NetAddr& addr) const {
  std::string dir = joinPath(zoneDirectory(addr.iZone), netNodeName(addr) + ".pnt");
  if (!iBase.empty()) Env::get().makeDir(dir);
  return dir;
}

std::string OutboundNames::outboundDirectory(const NetAddr& addr) const {
  if (addr.iPoint == 0) return zoneDirectory(addr.iZone);
  return pointDirectory(addr);
}

// Node 5 of net 240 gives 00f00005 in the zone directory; its point 7 gives 00f00005.pnt/00000007
// there.
std::string OutboundNames::flowFileBase(const NetAddr& addr) const {
  if (addr.iPoint == 0) {
    return joinPath(zoneDirectory(addr.iZone), netNodeName(addr));
  }
  return joinPath(pointDirectory(addr), pointName(addr));
}

std::string OutboundNames::flowFileName(const NetAddr& addr, char flavour) const {
  char letter = upperAscii(flavour);
  // Flavours O and N share the flo file; any other letter is kept, so H gives hlo.
  if (letter == 'O' || letter == 'N') letter = 'F';
  return flowFileBase(addr) + "." + lowerAscii(letter) + "lo";
}

std::string OutboundNames::busyFlagName(const NetAddr& addr) const { return flowFileBase(addr) + ".bsy"; }

// Only looks for a name and does not create the file, so a second call before the caller creates
// it returns the same one. Empty when no outbound is configured or every attempt is taken.
std::string freeBundleName(const OutboundNames& names, const NetAddr& link, int weekday) {
  if (!names.configured()) return std::string();
  const std::string dir = names.outboundDirectory(link);
  Env& env = Env::get();
  unsigned net = link.iNet;
  unsigned node = link.iNode;
  // One below '0', as the loop steps before it tries.
  char seq = '0' - 1;
  for (int attempt = 0; attempt < kMaxBundleAttempts; ++attempt) {
    ++seq;
    if (seq > '9') {
      seq = '0';
      // After ten taken names the node number in the name moves on, 0005 to 0006, while the
      // directory stays the link's own. The name alone therefore does not tell whose bundle it is.
      ++node;
    }
    if (node > 32767) {
      node = 0;
      ++net;
    }
    if (net > 32767) net = 0;
    std::string name = joinPath(dir, bundleName(net, node, weekday, seq));
    if (!env.exists(name)) return name;
  }
  return std::string();
}

}  // namespace qv
