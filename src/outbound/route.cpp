#include "outbound/route.h"

#include "addr/match.h"
#include "log/log.h"

namespace qv {

namespace {
constexpr int kExact = 5;
}

RouteTable::RouteTable(const NodeList& links) {
  for (NodeListIterator node(links); node.valid(); node.next())
    for (NetAddrTreeIterator entry(node.current()->iRouteEntries); entry.valid(); entry.next())
      iEntries.push_back({*entry.current(), node.current()});
}

Route RouteTable::find(const NetAddr& dest) const {
  Route best;
  for (const Entry& e : iEntries) {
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
