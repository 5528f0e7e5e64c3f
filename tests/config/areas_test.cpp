// Areas: the lists ordered by tag without regard to case, lookups and link
// sets.
#include "config/areas.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(Areas, ConstructionIsEmpty) {
  Area a("TAG");
  EXPECT_EQ(a.iTag, "TAG");
  EXPECT_EQ(a.iKind, AreaKind::LOCAL);
  EXPECT_EQ(a.iBaseType, BaseType::kMsg);
  EXPECT_EQ(a.iGroup, 0);
  EXPECT_EQ(a.iLinks.count(), 0u);
  // A tag that is too long is cut to 79 characters, not refused.
  EXPECT_EQ(Area(std::string(100, 'x')).iTag.size(), 79u);
  EXPECT_STREQ(areaKindName(AreaKind::ECHO), "ECHO");
  EXPECT_STREQ(areaKindName(AreaKind::DUPE), "DUPE");
}

TEST(Areas, ListOrderedByTagIgnoringCase) {
  AreaList list;
  EXPECT_TRUE(addArea(list, std::make_unique<Area>("beta")));
  EXPECT_TRUE(addArea(list, std::make_unique<Area>("ALPHA")));
  EXPECT_TRUE(addArea(list, std::make_unique<Area>("Gamma")));
  EXPECT_TRUE(addArea(list, std::make_unique<Area>("_under")));  // '_' sorts after the upper-case letters
  auto dup = std::make_unique<Area>("Beta");
  dup->iPath = "/second";
  // "Beta" and "beta" are the same tag, so the list refuses the second area and keeps the one it
  // has.
  EXPECT_FALSE(addArea(list, std::move(dup)));
  std::string order;
  for (AreaListIterator it(list); it.valid(); it.next()) order += it.current()->iTag + " ";
  EXPECT_EQ(order, "ALPHA beta Gamma _under ");
  ASSERT_NE(findArea(list, "BETA"), nullptr);
  EXPECT_EQ(findArea(list, "BETA")->iPath, "");  // the first one stayed
  EXPECT_EQ(findArea(list, "gamma")->iTag, "Gamma");
  EXPECT_EQ(findArea(list, "delta"), nullptr);
  // The beginning of a tag does not match; the whole tag is compared.
  EXPECT_EQ(findArea(list, "BET"), nullptr);
  // Only ASCII letters are folded.
  EXPECT_TRUE(addArea(list, std::make_unique<Area>("\xc3\xa4")));
  // The two tags are the small and the capital A umlaut in UTF-8. They differ in a byte outside
  // ASCII, so they count as different tags and both are accepted.
  EXPECT_TRUE(addArea(list, std::make_unique<Area>("\xc3\x84")));
}

// A node and its point are separate links: 2:240/100 can be removed while 2:240/100.7 stays
// linked.
TEST(Areas, LinkSets) {
  Area a("T");
  NetAddr n(2, 240, 100, 0), p(2, 240, 100, 7);
  EXPECT_TRUE(addLink(a, n));
  EXPECT_FALSE(addLink(a, n));
  EXPECT_TRUE(addLink(a, p));
  EXPECT_TRUE(isLinked(a, p));
  EXPECT_TRUE(removeLink(a, n));
  EXPECT_FALSE(removeLink(a, n));
  EXPECT_FALSE(isLinked(a, n));
  EXPECT_TRUE(isLinked(a, p));
  // The read-only set is independent of the links: 2:240/100 is found in it although it is no
  // longer linked.
  a.iReadOnlyLinks.insert(std::make_unique<NetAddr>(n));
  EXPECT_TRUE(isReadOnly(a, n));
  EXPECT_FALSE(isReadOnly(a, p));
}

}  // namespace
}  // namespace qv
