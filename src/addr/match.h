// Address patterns: how closely a pattern fits an address, the MATCH rules
// of the configuration, and the choice of the own address shown towards a
// destination.
#pragma once

#include <memory>

#include "addr/netaddr.h"
#include "support/bintree.h"
#include "support/idobject.h"
#include "support/list.h"

namespace qv {

// One MATCH line: an own address (AKA) and the patterns of the destinations
// it is shown towards. A rule without patterns never applies.
class MatchRule : public IdObject {
 public:
  explicit MatchRule(const NetAddr& aka) : iAka(aka) {}

  // Rules live in a list, which never compares them; the AKA serves as the
  // key all the same.
  bool isEqual(const IdObject& obj) const override;
  bool isGreater(const IdObject& obj) const override;

  // Adds a pattern; false (and nothing added) when an equal one is there.
  bool addPattern(const NetAddr& pattern);
  // Whether any pattern fits dest (a score above 0).
  bool fits(const NetAddr& dest) const;

  NetAddr iAka;
  NetAddrTree iPatterns;
};

// The rules in the order of their MATCH lines.
using MatchList = TypedList<MatchRule>;
using MatchListIterator = TypedListIterator<MatchRule>;

// How closely pattern fits the concrete address addr: 0 when a fixed part
// differs; otherwise where the pattern's first wildcard stands: 1 zone,
// 2 net, 3 node, 4 point, 5 none (an exact match).
int matchScore(const NetAddr& pattern, const NetAddr& addr);

// The own address shown towards dest: the AKA of the first rule of matches
// that fits dest; else the lowest of akas in dest's zone; else mainAddress.
NetAddr chooseAka(const NetAddr& dest, const MatchList& matches, const NetAddrTree& akas,
                  const NetAddr& mainAddress);

}  // namespace qv
