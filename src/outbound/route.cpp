/*
 * Flattens the links' route entries into one list and indexes it by whether zone and net are
 * fixed. A lookup merges the two index lists that can match, so it finds the winner of a full scan
 * while skipping other nets.
 */
#include "outbound/route.h"

#include "addr/match.h"
#include "log/log.h"

namespace qv {

namespace {
constexpr int kExact = 5;
}

RouteTable::RouteTable(const NodeList& links) {
  // The pattern is copied but the link is only pointed to, so the links must outlive the table and
  // the routes it returns.
  for (NodeListIterator node(links); node.valid(); node.next())
    for (NetAddrTreeIterator entry(node.current()->iRouteEntries); entry.valid(); entry.next())
      iEntries.push_back({*entry.current(), node.current()});
  for (uint32_t i = 0; i < iEntries.size(); ++i) {
    const NetAddr& p = iEntries[i].iPattern;
    if (p.iZone == NetAddr::kWildcard || p.iNet == NetAddr::kWildcard)
      iOpen.push_back(i);
    else
      iByNet[zoneNet(p.iZone, p.iNet)].push_back(i);
  }
}

Route RouteTable::find(const NetAddr& dest) const {
  auto net = iByNet.find(zoneNet(dest.iZone, dest.iNet));
  const std::vector<uint32_t>* named = net == iByNet.end() ? nullptr : &net->second;
  const size_t namedCount = named ? named->size() : 0;
  Route best;
  // Both lists in the entries' order, as if every entry were tried.
  for (size_t a = 0, b = 0; a < iOpen.size() || b < namedCount;) {
    // Takes the smaller index next: iOpen {0, 3} and named {1, 2} are tried as 0, 1, 2, 3, which
    // leaves ties with the earlier entry.
    const bool fromOpen = b == namedCount || (a < iOpen.size() && iOpen[a] < (*named)[b]);
    const Entry& e = iEntries[fromOpen ? iOpen[a++] : (*named)[b++]];
    int score = matchScore(e.iPattern, dest);
    if (score <= best.iScore) continue;
    best.iScore = score;
    best.iLink = e.iLink;
    consolePrintf("Route Mail to %s via %s\n", dest.toString().c_str(), e.iLink->iAddress.toString().c_str());
    if (score == kExact) break;
  }
  return best;
}

Route findRoute(const NodeList& links, const NetAddr& dest) { return RouteTable(links).find(dest); }

}  // namespace qv
