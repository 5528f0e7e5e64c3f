/*
 * Builds outbound paths from an address and, unless the base is empty, creates the directories on
 * the way. A node's files lie in its zone directory, a point's in a directory named after its boss
 * node. Each level is asked of the one above it, so a parent is made before its child, and merely
 * asking for a name can touch the disk.
 */
#include "addr/outnames.h"

#include <cstdio>

#include "platform/env.h"

namespace qv {

namespace {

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
  // Three digits are the minimum: zone 2 gives .002 and zone 4096 gives .1000.
  std::snprintf(buf, sizeof buf, ".%03x", unsigned(zone));
  return buf;
}

}  // namespace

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

std::string OutboundNames::flowFileBase(const NetAddr& addr) const {
  if (addr.iPoint == 0) {
    return joinPath(zoneDirectory(addr.iZone), netNodeName(addr));
  }
  // In the home zone, point 7 of 250/100 gives 00fa0064.pnt/00000007 under the base.
  return joinPath(pointDirectory(addr), pointName(addr));
}

std::string OutboundNames::busyFlagName(const NetAddr& addr) const { return flowFileBase(addr) + ".bsy"; }

}  // namespace qv
