// The address pool of a message: freed addresses go back to the pool they
// came from and are handed out again.
#include "packet/addrpool.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qv {
namespace {

TEST(AddrPool, FreedAddressesAreHandedOutAgain) {
  AddrPool pool;
  std::vector<std::unique_ptr<NetAddr>> held;
  for (uint16_t n = 0; n < 50; ++n) held.push_back(pool.make(2, 240, n, 0));
  EXPECT_EQ(pool.liveCount(), 50u);
  EXPECT_EQ(pool.keptCount(), 0u);
  EXPECT_EQ(*held[7], NetAddr(2, 240, 7, 0));
  const NetAddr* where = held.back().get();
  held.pop_back();
  EXPECT_EQ(pool.liveCount(), 49u);
  EXPECT_EQ(pool.keptCount(), 1u);
  auto again = pool.make(NetAddr(1, 2, 3, 4));
  EXPECT_EQ(again.get(), where);  // the same block, with its new value
  EXPECT_EQ(*again, NetAddr(1, 2, 3, 4));
  EXPECT_EQ(pool.keptCount(), 0u);
  held.clear();
  again.reset();
  EXPECT_EQ(pool.liveCount(), 0u);
  EXPECT_EQ(pool.keptCount(), 50u);
}

TEST(AddrPool, AddressesGoBackToTheirOwnPoolFromTheContainers) {
  AddrPool a, b;
  {
    NetAddrTree tree;
    NetAddrList list;
    for (uint16_t n = 1; n <= 10; ++n) {
      tree.insert(a.make(0, 240, n, 0));
      list.append(b.make(0, 240, n, 0));
    }
    // A refused insert destroys the new copy at once.
    EXPECT_FALSE(tree.insert(a.make(0, 240, 1, 0)));
    EXPECT_EQ(a.liveCount(), 10u);
    EXPECT_EQ(a.keptCount(), 1u);
    EXPECT_TRUE(tree.remove(NetAddr(0, 240, 5, 0)));
    EXPECT_EQ(a.liveCount(), 9u);
    EXPECT_EQ(b.liveCount(), 10u);
    // They compare as any address does.
    EXPECT_NE(tree.find(NetAddr(0, 240, 6, 0)), nullptr);
  }
  // Every block it ever handed out: ten, and one for the refused copy.
  EXPECT_EQ(a.liveCount(), 0u);
  EXPECT_EQ(a.keptCount(), 11u);
  EXPECT_EQ(b.liveCount(), 0u);
  EXPECT_EQ(b.keptCount(), 10u);
}

}  // namespace
}  // namespace qv
