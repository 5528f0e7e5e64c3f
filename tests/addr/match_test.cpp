#include "addr/match.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/address.h"

namespace qv {
namespace {

using test::addr;

TEST(MatchScore, RanksByTheFirstWildcard) {
  struct Case {
    const char* pattern;
    const char* address;
    int score;
  } cases[] = {
      {"2:250/100", "2:250/100", 5},     {"2:250/100.*", "2:250/100.3", 4},
      {"2:250/*.*", "2:250/7.1", 3},     {"2:250/*", "2:250/7.1", 0},  // point 0 is fixed
      {"2:250/*", "2:250/7", 3},         {"2:*", "2:9/9.9", 2},
      {"*", "1:2/3.4", 1},               {"1:*", "2:250/1", 0},
      {"2:*/100", "2:7/100", 2},         {"2:*/100", "2:7/101", 0},
      {"2:250/100", "2:250/100.1", 0},   {"2:250/100.1", "2:250/100.1", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchScore(addr(c.pattern), addr(c.address)), c.score) << c.pattern << " against " << c.address;
  }
}

// Builds a match list from (aka, patterns) rows; patterns stand alone, read
// from 0:0/0.0 as the configuration reads them.
std::unique_ptr<MatchList> makeRules(const std::vector<std::pair<const char*, std::vector<const char*>>>& rows) {
  auto list = std::make_unique<MatchList>();
  for (const auto& [aka, patterns] : rows) {
    auto rule = std::make_unique<MatchRule>(addr(aka));
    for (const char* p : patterns) rule->addPattern(addr(p));
    list->append(std::move(rule));
  }
  return list;
}

TEST(ChooseAka, FirstFittingRuleThenZoneThenMainAddress) {
  NetAddrTree akas;
  for (const char* a : {"2:260/1", "1:1/1", "2:250/1", "2:250/2"}) akas.insert(std::make_unique<NetAddr>(addr(a)));
  const NetAddr main = addr("2:260/1");

  auto rules = makeRules({
      {"2:250/9", {}},                 // no patterns: never applies
      {"2:250/1", {"2:*"}},            // fits all of zone 2 first
      {"2:250/2", {"2:250/*", "3:*"}}, // more specific, but later
      {"1:1/1", {"250/*"}},            // no zone written: zone 0, fits nothing real
  });
  NetAddrTree noAkas;
  MatchList noRules;

  struct Case {
    const MatchList* rules;
    const NetAddrTree* akas;
    const char* dest;
    const char* expected;
  } cases[] = {
      {rules.get(), &akas, "2:250/5", "2:250/1"},   // first rule that fits wins
      {rules.get(), &akas, "3:1/1", "2:250/2"},     // any pattern of a rule counts
      {rules.get(), &akas, "1:250/5", "1:1/1"},     // by zone: "250/*" is zone 0
      {rules.get(), &akas, "0:250/5", "1:1/1"},     // ... which only zone 0 meets
      {&noRules, &akas, "2:999/9", "2:250/1"},      // lowest AKA of the zone
      {&noRules, &akas, "1:5/5.5", "1:1/1"},
      {&noRules, &akas, "3:1/1", "2:260/1"},        // main address
      {&noRules, &noAkas, "2:1/1", "2:260/1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseAka(addr(c.dest), *c.rules, *c.akas, main).toString(), c.expected) << c.dest;
  }
  EXPECT_EQ(chooseAka(addr("2:1/1"), noRules, noAkas, NetAddr()).toString(), "0:0/0");
}

TEST(MatchRule, DropsARepeatedPattern) {
  MatchRule rule(addr("2:250/1"));
  EXPECT_TRUE(rule.addPattern(addr("2:*")));
  EXPECT_FALSE(rule.addPattern(addr("2:*")));
  EXPECT_TRUE(rule.addPattern(addr("2:250/*")));
  EXPECT_EQ(rule.iPatterns.count(), 2u);
  EXPECT_TRUE(rule.fits(addr("2:7/7")));
  EXPECT_FALSE(rule.fits(addr("1:7/7")));
}

}  // namespace
}  // namespace qv
