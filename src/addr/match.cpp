/*
 * Compares addresses with patterns part by part and picks the own address a destination gets to
 * see. chooseAka asks the rules in list order, and each rule runs matchScore over its patterns
 * until one fits. The zone of the destination decides only when no rule does.
 */
#include "addr/match.h"

#include "support/qvassert.h"

namespace qv {

namespace {

const MatchRule& asRule(const IdObject& obj) {
  const MatchRule* rule = dynamic_cast<const MatchRule*>(&obj);
  QV_ASSERT(rule != nullptr, "match");
  return *rule;
}

}  // namespace

bool MatchRule::isEqual(const IdObject& obj) const { return iAka.isEqual(asRule(obj).iAka); }

bool MatchRule::isGreater(const IdObject& obj) const { return iAka.isGreater(asRule(obj).iAka); }

bool MatchRule::addPattern(const NetAddr& pattern) {
  return iPatterns.insert(std::make_unique<NetAddr>(pattern));
}

bool MatchRule::fits(const NetAddr& dest) const {
  for (NetAddrTreeIterator it(iPatterns); it.valid(); it.next()) {
    if (matchScore(*it.current(), dest) > 0) return true;
  }
  return false;
}

int matchScore(const NetAddr& pattern, const NetAddr& addr) {
  const uint16_t p[4] = {pattern.iZone, pattern.iNet, pattern.iNode, pattern.iPoint};
  const uint16_t a[4] = {addr.iZone, addr.iNet, addr.iNode, addr.iPoint};
  int score = 5;
  for (int i = 0; i < 4; ++i) {
    if (p[i] == NetAddr::kWildcard) {
      if (score == 5) score = i + 1;
    } else if (p[i] != a[i]) {
      return 0;
    }
  }
  return score;
}

NetAddr chooseAka(const NetAddr& dest, const MatchList& matches, const NetAddrTree& akas,
                  const NetAddr& mainAddress) {
  // The first fitting rule wins, even when a later one would score higher.
  for (MatchListIterator it(matches); it.valid(); it.next()) {
    if (it.current()->fits(dest)) return it.current()->iAka;
  }
  // The AKA set is ascending, so the first of the zone is the lowest.
  for (NetAddrTreeIterator it(akas); it.valid(); it.next()) {
    if (it.current()->iZone == dest.iZone) return *it.current();
  }
  return mainAddress;
}

}  // namespace qv
