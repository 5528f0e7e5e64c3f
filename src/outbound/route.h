// The route table: which link carries netmail for a destination. Each link
// has its route entries (address patterns); the entry that fits the
// destination most closely names the link, and a destination no entry fits
// is sent to directly.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "addr/netaddr.h"
#include "config/nodes.h"

namespace qv {

struct Route {
  const Node* iLink = nullptr;  // null: no entry fits
  int iScore = 0;               // the matchScore of the entry chosen, 0 with none
};

// The links' entries in the order they are tried, read once for a command
// that routes many messages. It reads the links as they are when it is
// made.
class RouteTable {
 public:
  explicit RouteTable(const NodeList& links);

  // The links in address order, each link's entries in address order; a
  // later entry wins only with a strictly higher score, and an exact entry
  // ends the search. Every improvement prints "Route Mail to %s via %s" on
  // the console, so the last of those lines names the link chosen.
  Route find(const NetAddr& dest) const;

 private:
  struct Entry {
    NetAddr iPattern;
    const Node* iLink;
  };
  static uint32_t zoneNet(uint16_t zone, uint16_t net) { return uint32_t(zone) << 16 | net; }
  std::vector<Entry> iEntries;
  // Where the entries stand in iEntries: those with a wildcard zone or net,
  // and the others by the zone and net they name, the only destinations
  // they fit. A search looks at these two lists only.
  std::vector<uint32_t> iOpen;
  std::unordered_map<uint32_t, std::vector<uint32_t>> iByNet;
};

// The same for one destination.
Route findRoute(const NodeList& links, const NetAddr& dest);

}  // namespace qv
