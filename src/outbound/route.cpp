#include "outbound/route.h"

#include "addr/match.h"
#include "log/log.h"

namespace qv {

namespace {
constexpr int kExact = 5;
}

Route findRoute(const NodeList& links, const NetAddr& dest) {
  Route best;
  for (NodeListIterator node(links); node.valid() && best.iScore < kExact; node.next()) {
    const Node& link = *node.current();
    for (NetAddrTreeIterator entry(link.iRouteEntries); entry.valid(); entry.next()) {
      int score = matchScore(*entry.current(), dest);
      if (score <= best.iScore) continue;
      best.iScore = score;
      best.iLink = &link;
      consolePrintf("Route Mail to %s via %s\n", dest.toString().c_str(), link.iAddress.toString().c_str());
      if (score == kExact) break;
    }
  }
  return best;
}

}  // namespace qv
