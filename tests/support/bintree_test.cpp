/*
 * Puts an owning, height-balanced binary tree and its cursor through small hand-built cases, then
 * through random work compared with a std::multiset. The elements count their live instances,
 * which shows whether the tree keeps, destroys or hands over what it was given. checkTree
 * recomputes heights, balances and parent links from the nodes and returns the contents in order,
 * so that a test can go on to compare the sequence. The fixture sets the live count to zero before
 * each of its tests and expects zero again afterwards.
 */
#include "support/bintree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace qv {
namespace {

// A number with a tag that tells equal numbers apart, and a count of the
// instances alive so that ownership can be checked.
struct Num : IdObject {
  // Temporary search keys count too, but they die at the end of their statement, so a check in the
  // next statement sees only elements that are really held.
  static int alive;
  Num(uint32_t v, int64_t tag = 0) : iValue(v), iTag(tag) { ++alive; }
  ~Num() override { --alive; }
  // The tag takes no part in comparing: a key Num(7) matches a 7 with whatever tag. The unchecked
  // cast requires that a tree holds nothing but Num.
  bool isEqual(const IdObject& o) const override {
    return iValue == static_cast<const Num&>(o).iValue;
  }
  bool isGreater(const IdObject& o) const override {
    return iValue > static_cast<const Num&>(o).iValue;
  }
  uint32_t iValue;
  int64_t iTag;
};
int Num::alive = 0;

using NumTree = TypedBinTree<Num>;
using NumIter = TypedBinTreeIterator<Num>;

std::unique_ptr<Num> num(uint32_t v, int64_t tag = 0) { return std::make_unique<Num>(v, tag); }

const Num* elementOf(const BinTreeNode* n) { return static_cast<const Num*>(n->iElement.get()); }

// Checks every invariant of the tree and returns its elements in order as
// (value, tag). Any failure is reported through gtest.
std::vector<std::pair<uint32_t, int64_t>> checkTree(const BinTree& tree) {
  std::vector<std::pair<uint32_t, int64_t>> seq;
  uint32_t nodes = 0;
  // A std::function, because the lambda has to call itself by name.
  std::function<int32_t(const BinTreeNode*, const BinTreeNode*)> walk =
      [&](const BinTreeNode* n, const BinTreeNode* parent) -> int32_t {
    // An empty subtree has height -1, which gives a leaf 1 + max(-1, -1) = 0 and a node with a
    // single right leaf the balance 0 - (-1) = 1.
    if (!n) return -1;
    ++nodes;
    EXPECT_EQ(n->iParent, parent) << "parent link of " << elementOf(n)->iValue;
    EXPECT_NE(n->iElement, nullptr);
    int32_t l = walk(n->iLeft, n);
    // Recorded between the two recursive calls, which makes seq the in-order sequence.
    seq.emplace_back(elementOf(n)->iValue, elementOf(n)->iTag);
    int32_t r = walk(n->iRight, n);
    EXPECT_EQ(n->iDeep, 1 + std::max(l, r)) << "height at " << elementOf(n)->iValue;
    EXPECT_EQ(n->iBalance, r - l) << "balance at " << elementOf(n)->iValue;
    EXPECT_GE(n->iBalance, -1);
    EXPECT_LE(n->iBalance, 1);
    // The stored height goes up, not the recomputed one, so a wrong height is reported at its own
    // node and the parent is judged against what its child claims.
    return n->iDeep;
  };
  walk(tree.root(), nullptr);
  EXPECT_EQ(nodes, tree.count());
  // Equal neighbours are allowed, since duplicates can be inserted. Starting at 1 also skips empty
  // and one-element trees.
  for (size_t i = 1; i < seq.size(); ++i) EXPECT_LE(seq[i - 1].first, seq[i].first) << "order";
  return seq;
}

class BinTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { Num::alive = 0; }
  // Runs after the test body has returned, when its local trees and detached elements have been
  // destroyed.
  void TearDown() override { EXPECT_EQ(Num::alive, 0) << "elements leaked or destroyed twice"; }
};

TEST_F(BinTreeTest, AscendingInsertRotatesLeftOnce) {
  NumTree t;
  // With 3 added, node 1 has no left child (-1) and a right subtree of height 1, a balance of 2,
  // so 2 must rise above it.
  for (uint32_t v : {1u, 2u, 3u}) EXPECT_TRUE(t.insert(num(v)));
  checkTree(t);
  const BinTreeNode* r = t.root();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(elementOf(r)->iValue, 2u);
  ASSERT_NE(r->iLeft, nullptr);
  ASSERT_NE(r->iRight, nullptr);
  EXPECT_EQ(elementOf(r->iLeft)->iValue, 1u);
  EXPECT_EQ(elementOf(r->iRight)->iValue, 3u);
  EXPECT_EQ(r->iBalance, 0);
  EXPECT_EQ(r->iLeft->iBalance, 0);
  EXPECT_EQ(r->iRight->iBalance, 0);
  EXPECT_EQ(r->iDeep, 1);
}

TEST_F(BinTreeTest, ZigZagInsertRotatesTwice) {
  NumTree t;
  // Node 3 becomes left heavy while its child 1 is right heavy. One rotation would put 1 on top
  // with 3 and 2 still in a chain below it, so 2 has to be lifted twice.
  for (uint32_t v : {3u, 1u, 2u}) EXPECT_TRUE(t.insert(num(v)));
  checkTree(t);
  const BinTreeNode* r = t.root();
  EXPECT_EQ(elementOf(r)->iValue, 2u);
  EXPECT_EQ(elementOf(r->iLeft)->iValue, 1u);
  EXPECT_EQ(elementOf(r->iRight)->iValue, 3u);
  EXPECT_EQ(r->iBalance, 0);

  // The mirror image: left then right heavy.
  NumTree m;
  for (uint32_t v : {1u, 3u, 2u}) m.insert(num(v));
  checkTree(m);
  EXPECT_EQ(elementOf(m.root())->iValue, 2u);
}

// After a rotation the height must not be reported as grown: a descending
// run of inserts keeps the tree perfectly balanced at each power of two.
TEST_F(BinTreeTest, HeightStaysLogarithmic) {
  NumTree t;
  for (uint32_t v = 1023; v >= 1; --v) t.insert(num(v));
  // Inserted apart from the loop: v is unsigned, and a condition v >= 0 would never end it.
  t.insert(num(0));
  checkTree(t);
  EXPECT_EQ(t.count(), 1024u);
  // A tree of height 9 holds at most 1023 nodes, so 1024 need at least 10; the limit allows one
  // level more.
  EXPECT_LE(t.root()->iDeep, 11);  // 1.44 log2(n) bounds an AVL tree
  for (uint32_t v = 0; v < 1024; ++v) ASSERT_NE(t.find(Num(v)), nullptr);
  EXPECT_EQ(t.find(Num(5000)), nullptr);
}

TEST_F(BinTreeTest, RefusedInsertDestroysElement) {
  NumTree t;
  EXPECT_TRUE(t.insert(num(7, 1)));
  EXPECT_EQ(Num::alive, 1);
  EXPECT_FALSE(t.insert(num(7, 2)));
  EXPECT_EQ(Num::alive, 1);
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(t.find(Num(7))->iTag, 1);
}

TEST_F(BinTreeTest, DetachRootWithTwoChildren) {
  NumTree t;
  for (uint32_t v : {2u, 1u, 3u}) t.insert(num(v));
  Num* root = t.find(Num(2));
  std::unique_ptr<Num> got = t.detach(Num(2));
  ASSERT_NE(got, nullptr);
  // Comparing addresses would reveal an element that was copied instead of moved out.
  EXPECT_EQ(got.get(), root);  // the very element, handed over
  EXPECT_EQ(got->iValue, 2u);
  EXPECT_EQ(t.count(), 2u);
  EXPECT_EQ(elementOf(t.root())->iValue, 3u);  // the successor takes its place
  auto seq = checkTree(t);
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq[0].first, 1u);
  EXPECT_EQ(seq[1].first, 3u);
  // Two in the tree and the one that got still owns.
  EXPECT_EQ(Num::alive, 3);
}

TEST_F(BinTreeTest, RemoveAndDetachOfMissingKeyChangeNothing) {
  NumTree t;
  EXPECT_FALSE(t.remove(Num(1)));
  EXPECT_EQ(t.detach(Num(1)), nullptr);
  for (uint32_t v : {5u, 3u, 8u}) t.insert(num(v));
  // 4 would belong between 3 and 5, and 9 lies beyond the largest, so the two searches end at
  // different places.
  EXPECT_FALSE(t.remove(Num(4)));
  EXPECT_EQ(t.detach(Num(9)), nullptr);
  EXPECT_EQ(t.count(), 3u);
  EXPECT_TRUE(t.remove(Num(3)));
  EXPECT_EQ(Num::alive, 2);
  checkTree(t);
}

TEST_F(BinTreeTest, FindFirstEqualOverDuplicates) {
  NumTree t;
  for (uint32_t v : {10u, 30u, 5u, 40u}) t.insertDuplicate(num(v));
  // A, B, C with the same number, in that order.
  t.insertDuplicate(num(20, 'A'));
  t.insertDuplicate(num(20, 'B'));
  t.insertDuplicate(num(20, 'C'));
  for (uint32_t v : {25u, 15u, 1u}) t.insertDuplicate(num(v));
  checkTree(t);

  // The order is now 1 5 10 15 C B A 25 30 40. The cursor must start at the leftmost 20, not at
  // whichever 20 a search from the root meets first.
  NumIter it = t.findFirstEqual(Num(20));
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.current()->iTag, 'C');
  ASSERT_TRUE(it.next());
  EXPECT_EQ(it.current()->iTag, 'B');
  ASSERT_TRUE(it.next());
  EXPECT_EQ(it.current()->iTag, 'A');
  ASSERT_TRUE(it.next());
  EXPECT_EQ(it.current()->iValue, 25u);

  EXPECT_FALSE(t.findFirstEqual(Num(21)).valid());
  // The smallest element has no predecessor that could end the search for an earlier equal one.
  EXPECT_EQ(t.findFirstEqual(Num(1)).current()->iValue, 1u);  // runs off the start
}

// Among equal elements the node that is found is the one that goes, and
// exactly its element is handed back; the others stay in the tree.
TEST_F(BinTreeTest, DetachAmongRepeatedKeysTakesTheFoundNode) {
  NumTree t;
  for (int64_t tag = 0; tag < 15; ++tag) t.insertDuplicate(num(7, tag));
  for (int round = 0; round < 15; ++round) {
    Num* found = t.find(Num(7));
    ASSERT_NE(found, nullptr);
    int64_t tag = found->iTag;
    std::unique_ptr<Num> got = t.detach(Num(7));
    ASSERT_EQ(got.get(), found);
    auto seq = checkTree(t);
    for (auto& [v, tg] : seq) EXPECT_NE(tg, tag);
    // Round 0 leaves 14 elements and round 14 leaves 0, so the unsigned subtraction does not wrap.
    EXPECT_EQ(seq.size(), 14u - round);
  }
  EXPECT_TRUE(t.empty());
}

TEST_F(BinTreeTest, DetachAtTakesExactlyTheCursorsElement) {
  NumTree t;
  for (int64_t tag = 0; tag < 9; ++tag) t.insertDuplicate(num(3, tag));
  t.insertDuplicate(num(1));
  t.insertDuplicate(num(5));
  NumIter it = t.findFirstEqual(Num(3));
  it.next();
  it.next();  // the third of the threes in order
  // The newest duplicate comes first, so the threes run from tag 8 down and the third has tag 6.
  // The pointer stays readable after the detach because got owns the element; the 1 and the 5
  // carry tag 0 and cannot be confused with it.
  Num* want = it.current();
  std::unique_ptr<Num> got = t.detachAt(it);
  EXPECT_EQ(got.get(), want);
  auto seq = checkTree(t);
  for (auto& [v, tg] : seq) EXPECT_NE(tg, want->iTag);
  // A cursor on no tree is refused without effect.
  EXPECT_FALSE(t.removeAt(NumIter()));
  EXPECT_EQ(t.detachAt(NumIter()), nullptr);
  NumIter last(t);
  last.last();
  EXPECT_TRUE(t.removeAt(last));
  EXPECT_EQ(t.find(Num(5)), nullptr);
  checkTree(t);
}

TEST_F(BinTreeTest, CursorWalksBothWays) {
  NumTree t;
  // This order fills the tree level by level, so no rotation is needed.
  for (uint32_t v : {4u, 2u, 6u, 1u, 3u, 5u, 7u}) t.insert(num(v));
  NumIter it(t);
  std::vector<uint32_t> fwd;
  while (it.valid()) {
    fwd.push_back(it.current()->iValue);
    it.next();
  }
  EXPECT_EQ(fwd, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(it.next());
  EXPECT_EQ(it.current(), nullptr);
  EXPECT_FALSE(it.prev());  // exhausted stays exhausted

  ASSERT_TRUE(it.last());
  std::vector<uint32_t> back;
  // The body runs first because last() has already placed the cursor on an element.
  do back.push_back(it.current()->iValue);
  while (it.prev());
  EXPECT_EQ(back, (std::vector<uint32_t>{7, 6, 5, 4, 3, 2, 1}));
  // stepBack and stepForward tell whether the cursor was on an element before the step; next and
  // prev tell whether it is on one after it.
  EXPECT_FALSE(it.stepBack());  // was not on an element

  it.last();
  EXPECT_TRUE(it.stepBack());  // was on 7
  EXPECT_EQ(it.current()->iValue, 6u);

  ASSERT_TRUE(it.first());
  EXPECT_TRUE(it.stepForward());  // was on 1
  EXPECT_EQ(it.current()->iValue, 2u);
  NumIter copy;
  copy.assign(it);
  EXPECT_EQ(copy.current()->iValue, 2u);

  NumTree other;
  other.insert(num(99));
  // Both reset and attach place the cursor on the first element of the tree they are given.
  EXPECT_EQ(copy.reset(other).current()->iValue, 99u);
  EXPECT_EQ(copy.attach(t).current()->iValue, 1u);
}

TEST_F(BinTreeTest, EmptyTreeAndCursor) {
  NumTree t;
  t.clear();
  EXPECT_EQ(t.count(), 0u);
  NumIter it(t);
  EXPECT_FALSE(it.valid());
  EXPECT_FALSE(it.first());
  EXPECT_FALSE(it.last());
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.prev());
  EXPECT_FALSE(it.stepForward());
  EXPECT_EQ(it.current(), nullptr);
  EXPECT_EQ(t.find(Num(1)), nullptr);
  EXPECT_FALSE(t.findFirstEqual(Num(1)).valid());
  BinTreeIterator none;  // on no tree at all
  EXPECT_FALSE(none.first());
  EXPECT_EQ(none.current(), nullptr);
}

TEST_F(BinTreeTest, ClearAndMoveDestroyOnce) {
  NumTree t;
  // 101 is prime, so the 100 products leave 100 different remainders (15 * 7 = 105 gives 4) and no
  // insert is refused.
  for (uint32_t v = 0; v < 100; ++v) t.insert(num(v * 7 % 101));
  EXPECT_EQ(Num::alive, 100);
  NumTree moved(std::move(t));
  EXPECT_EQ(t.count(), 0u);
  EXPECT_EQ(moved.count(), 100u);
  checkTree(moved);
  NumTree target;
  target.insert(num(1000));
  target = std::move(moved);
  // The 1000 that target held before the assignment must be gone, otherwise this would be 101.
  EXPECT_EQ(Num::alive, 100);
  target.clear();
  EXPECT_EQ(Num::alive, 0);
  EXPECT_EQ(target.root(), nullptr);
  target.insert(num(1));
  EXPECT_EQ(target.count(), 1u);
}

// Random work against std::multiset, every invariant checked after each step.
// Tags order equal values: the newest duplicate comes first.
void randomRun(uint32_t seed, uint32_t keyRange, int steps) {
  // A fixed seed gives the same sequence on each run, so a failing step can be repeated.
  std::mt19937 rng(seed);
  NumTree t;
  std::multiset<std::pair<uint32_t, int64_t>> model;
  int64_t nextTag = 0;
  auto modelFind = [&](uint32_t v) {
    // The lowest possible tag finds the newest element of value v. If there is none, the bound may
    // rest on a larger value, hence the second test.
    auto it = model.lower_bound({v, INT64_MIN});
    return it != model.end() && it->first == v ? it : model.end();
  };
  for (int step = 0; step < steps; ++step) {
    uint32_t v = rng() % keyRange;
    int op = rng() % 8;
    int64_t tag = --nextTag;  // newer tags are smaller
    switch (op) {
      case 0:
      case 1: {
        bool present = modelFind(v) != model.end();
        ASSERT_EQ(t.insert(num(v, tag)), !present) << "insert " << v;
        if (!present) model.insert({v, tag});
        break;
      }
      case 2:
      case 3:
        ASSERT_TRUE(t.insertDuplicate(num(v, tag)));
        model.insert({v, tag});
        break;
      case 4: {
        Num* found = t.find(Num(v));
        ASSERT_EQ(found != nullptr, modelFind(v) != model.end());
        std::unique_ptr<Num> got = t.detach(Num(v));
        ASSERT_EQ(got.get(), found);
        // Which of several equals goes is the tree's choice, so the model follows the tag of the
        // element handed back.
        if (got) model.erase(model.find({got->iValue, got->iTag}));
        break;
      }
      case 5: {
        Num* found = t.find(Num(v));
        // Copied now because remove destroys the element.
        int64_t ftag = found ? found->iTag : 0;
        ASSERT_EQ(t.remove(Num(v)), found != nullptr);
        if (found) model.erase(model.find({v, ftag}));
        break;
      }
      case 6: {
        NumIter it = t.findFirstEqual(Num(v));
        auto m = modelFind(v);
        ASSERT_EQ(it.valid(), m != model.end());
        if (it.valid()) {
          ASSERT_EQ(it.current()->iTag, m->second);
          if (rng() % 2) {
            // Take a random one of the equal run through the cursor.
            for (int k = rng() % 3; k > 0 && it.valid() && it.current()->iValue == v; --k) it.next();
            // Up to two steps may have led to a larger value or off the end, so the key is read
            // from the cursor instead of taken from v.
            if (it.valid()) {
              auto key = std::make_pair(it.current()->iValue, it.current()->iTag);
              ASSERT_TRUE(t.removeAt(it));
              model.erase(model.find(key));
            }
          }
        }
        break;
      }
      case 7:
        if (rng() % 64 == 0) {
          t.clear();
          model.clear();
        }
        break;
    }
    auto seq = checkTree(t);
    ASSERT_EQ(seq.size(), model.size()) << "step " << step;
    ASSERT_TRUE(std::equal(seq.begin(), seq.end(), model.begin())) << "step " << step;
    // An ASSERT leaves only the function it stands in and an EXPECT in checkTree leaves none, so
    // the run is ended here at its first bad step.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_F(BinTreeTest, RandomAgainstMultisetWithManyDuplicates) {
  for (uint32_t seed = 1; seed <= 6; ++seed) randomRun(seed, 24, 2500);
}

TEST_F(BinTreeTest, RandomAgainstMultisetWideKeys) {
  // With so many keys, removals seldom hit, so trees grow larger between clears.
  for (uint32_t seed = 11; seed <= 13; ++seed) randomRun(seed, 100000, 2500);
}

// The statement runs in a child process, and the pattern is matched against what that process
// writes to stderr.
TEST(BinTreeDeath, BrokenNodeIsFatal) {
  // Handing the tree no element is a programming error: it stops the
  // program with the expression and the module.
  EXPECT_DEATH(
      {
        BinTree t;
        t.insert(nullptr);
      },
      "element != nullptr.*bintree");
}

}  // namespace
}  // namespace qv
