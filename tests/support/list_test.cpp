/*
 * Checks that an owning list keeps the order of appending, that its cursor walks both ways, and
 * that elements are destroyed exactly once. One test carries a filled list through walking,
 * re-attaching, moving and clearing, each step building on the last; the other uses an empty list
 * and a cursor on no list.
 */
#include "support/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

struct Item : IdObject {
  static int alive;
  explicit Item(int v) : iValue(v) { ++alive; }
  ~Item() override { --alive; }
  bool isEqual(const IdObject& o) const override { return iValue == static_cast<const Item&>(o).iValue; }
  bool isGreater(const IdObject& o) const override { return iValue > static_cast<const Item&>(o).iValue; }
  int iValue;
};
int Item::alive = 0;

using ItemList = TypedList<Item>;
using ItemIter = TypedListIterator<Item>;

TEST(List, IteratesInOrderOfAppending) {
  Item::alive = 0;
  {
    // The inner block destroys the lists before the final count of live items.
    ItemList l;
    // Equal and descending values: a list keeps the order it was given.
    for (int v : {5, 3, 9, 3, 1}) EXPECT_TRUE(l.append(std::make_unique<Item>(v)));
    EXPECT_EQ(l.count(), 5u);

    std::vector<int> fwd;
    ItemIter it(l);
    for (bool ok = it.first(); ok; ok = it.next()) fwd.push_back(it.current()->iValue);
    EXPECT_EQ(fwd, (std::vector<int>{5, 3, 9, 3, 1}));
    EXPECT_FALSE(it.valid());
    EXPECT_FALSE(it.next());
    EXPECT_EQ(it.current(), nullptr);

    std::vector<int> back;
    // last() puts the exhausted cursor back on an element.
    for (bool ok = it.last(); ok; ok = it.prev()) back.push_back(it.current()->iValue);
    EXPECT_EQ(back, (std::vector<int>{1, 3, 9, 3, 5}));

    it.first();
    EXPECT_TRUE(it.stepForward());  // was on the head
    EXPECT_EQ(it.current()->iValue, 3);
    EXPECT_TRUE(it.stepBack());
    EXPECT_EQ(it.current()->iValue, 5);
    // True although this step leaves the list, because the cursor was on the head; the next call
    // starts from nowhere and gives false.
    EXPECT_TRUE(it.stepBack());
    EXPECT_FALSE(it.stepBack());

    ItemList other;
    other.append(std::make_unique<Item>(42));
    EXPECT_EQ(it.reset(other).current()->iValue, 42);
    EXPECT_EQ(it.attach(l).current()->iValue, 5);
    // Five in l and the 42 in other.
    EXPECT_EQ(Item::alive, 6);

    ItemList moved(std::move(l));
    EXPECT_EQ(l.count(), 0u);
    EXPECT_EQ(moved.count(), 5u);
    moved.clear();
    // Only the 42 survives, as moved had taken over all five items from l.
    EXPECT_EQ(Item::alive, 1);
    EXPECT_EQ(moved.head(), nullptr);
    EXPECT_EQ(moved.tail(), nullptr);
    // Appending must work again after clear has reset both ends.
    moved.append(std::make_unique<Item>(7));
    EXPECT_EQ(ItemIter(moved).current()->iValue, 7);
  }
  EXPECT_EQ(Item::alive, 0);
}

TEST(List, EmptyListAndCursor) {
  ItemList l;
  l.clear();
  EXPECT_EQ(l.count(), 0u);
  ItemIter it(l);
  EXPECT_FALSE(it.valid());
  EXPECT_FALSE(it.first());
  EXPECT_FALSE(it.last());
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.prev());
  EXPECT_FALSE(it.stepForward());
  EXPECT_EQ(it.current(), nullptr);
  ListIterator none;
  EXPECT_FALSE(none.first());
  EXPECT_EQ(none.current(), nullptr);
}

}  // namespace
}  // namespace qv
