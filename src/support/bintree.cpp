#include "support/bintree.h"

#include <utility>

#include "support/qvassert.h"

namespace qv {

namespace {

int32_t deepOf(const BinTreeNode* n) { return n ? n->iDeep : -1; }

// Height and balance from the children, which must be right already.
void recompute(BinTreeNode* n) {
  int32_t l = deepOf(n->iLeft), r = deepOf(n->iRight);
  n->iDeep = 1 + (l > r ? l : r);
  n->iBalance = r - l;
}

BinTreeNode* leftmost(BinTreeNode* n) {
  while (n->iLeft) n = n->iLeft;
  return n;
}

BinTreeNode* rightmost(BinTreeNode* n) {
  while (n->iRight) n = n->iRight;
  return n;
}

}  // namespace

BinTree::~BinTree() {
  destroy(iRoot);
  while (iSpare) {
    BinTreeNode* n = iSpare;
    iSpare = n->iRight;
    delete n;
  }
}

BinTree::BinTree(BinTree&& other) noexcept : iRoot(other.iRoot), iLast(other.iLast), iCount(other.iCount) {
  other.iRoot = nullptr;
  other.iLast = nullptr;
  other.iCount = 0;
}

BinTree& BinTree::operator=(BinTree&& other) noexcept {
  if (this != &other) {
    clear();
    std::swap(iRoot, other.iRoot);
    std::swap(iLast, other.iLast);
    std::swap(iCount, other.iCount);
  }
  return *this;
}

BinTreeNode* BinTree::newNode(std::unique_ptr<IdObject>& element) {
  BinTreeNode* n = iSpare;
  if (!n) return new BinTreeNode(std::move(element));
  iSpare = n->iRight;
  --iSpareCount;
  n->iElement = std::move(element);
  n->iLeft = n->iRight = n->iParent = nullptr;
  n->iDeep = 0;
  n->iBalance = 0;
  return n;
}

void BinTree::recycle(BinTreeNode* node) {
  if (iSpareCount >= kSpareNodes) {
    delete node;
    return;
  }
  node->iRight = iSpare;
  iSpare = node;
  ++iSpareCount;
}

// Pre-order: the element, then the left and right subtrees, then the node.
void BinTree::destroy(BinTreeNode* node) {
  while (node) {
    node->iElement.reset();
    destroy(node->iLeft);
    BinTreeNode* right = node->iRight;
    recycle(node);
    node = right;  // the right subtree last, without growing the stack
  }
}

void BinTree::clear() {
  destroy(iRoot);
  iRoot = nullptr;
  iLast = nullptr;
  iCount = 0;
}

void BinTree::replaceChild(BinTreeNode* parent, BinTreeNode* from, BinTreeNode* to) {
  if (!parent)
    iRoot = to;
  else if (parent->iLeft == from)
    parent->iLeft = to;
  else
    parent->iRight = to;
}

BinTreeNode* BinTree::rotateLeft(BinTreeNode* n) {
  QV_ASSERT(n->iRight, "bintree");
  BinTreeNode* r = n->iRight;
  BinTreeNode* parent = n->iParent;
  n->iRight = r->iLeft;
  if (n->iRight) n->iRight->iParent = n;
  r->iLeft = n;
  n->iParent = r;
  r->iParent = parent;
  replaceChild(parent, n, r);
  recompute(n);
  recompute(r);
  return r;
}

BinTreeNode* BinTree::rotateRight(BinTreeNode* n) {
  QV_ASSERT(n->iLeft, "bintree");
  BinTreeNode* l = n->iLeft;
  BinTreeNode* parent = n->iParent;
  n->iLeft = l->iRight;
  if (n->iLeft) n->iLeft->iParent = n;
  l->iRight = n;
  n->iParent = l;
  l->iParent = parent;
  replaceChild(parent, n, l);
  recompute(n);
  recompute(l);
  return l;
}

bool BinTree::insertElement(std::unique_ptr<IdObject>& element, bool unique) {
  QV_ASSERT(element != nullptr, "bintree");
  if (!iRoot) {
    iRoot = iLast = newNode(element);
    iCount = 1;
    return true;
  }
  BinTreeNode* p = iRoot;
  BinTreeNode* leaf;
  // An element greater than the greatest goes where the descent would put
  // it, right of the greatest, after one comparison: sets filled in order
  // then cost no more than the links and the rebalancing.
  if (element->isGreater(*iLast->iElement)) {
    p = iLast;
    leaf = iLast = p->iRight = newNode(element);
  } else {
    for (;;) {
      __builtin_prefetch(p->iLeft);  // as in findNode
      __builtin_prefetch(p->iRight);
      const IdObject& here = *p->iElement;
      if (unique && element->isEqual(here)) return false;
      if (element->isGreater(here)) {
        if (!p->iRight) {
          leaf = p->iRight = newNode(element);
          break;
        }
        p = p->iRight;
      } else {
        if (!p->iLeft) {
          leaf = p->iLeft = newNode(element);
          break;
        }
        p = p->iLeft;
      }
    }
  }
  leaf->iParent = p;
  ++iCount;

  // Back up the path while the subtree below has grown.
  BinTreeNode* child = leaf;
  while (p) {
    // The height p had before the rotation decides whether growth goes on.
    const int32_t oldDeep = p->iDeep;
    BinTreeNode* top;
    if (child == p->iRight) {
      if (p->iBalance < 0) {
        p->iBalance = 0;
        return true;
      }
      if (p->iBalance == 0) {
        p->iBalance = 1;
        ++p->iDeep;
        child = p;
        p = p->iParent;
        continue;
      }
      if (p->iRight->iBalance < 0) rotateRight(p->iRight);
      top = rotateLeft(p);
    } else {
      if (p->iBalance > 0) {
        p->iBalance = 0;
        return true;
      }
      if (p->iBalance == 0) {
        p->iBalance = -1;
        ++p->iDeep;
        child = p;
        p = p->iParent;
        continue;
      }
      if (p->iLeft->iBalance > 0) rotateLeft(p->iLeft);
      top = rotateRight(p);
    }
    if (top->iDeep <= oldDeep) return true;
    child = top;
    p = top->iParent;
  }
  return true;
}

bool BinTree::insert(std::unique_ptr<IdObject> element) {
  return insertElement(element, true);  // a refused element dies with the argument
}

bool BinTree::insertDuplicate(std::unique_ptr<IdObject> element) {
  insertElement(element, false);
  return true;
}

BinTreeNode* BinTree::findNode(const IdObject& key) const {
  BinTreeNode* n = iRoot;
  while (n) {
    // Fetch both children while this element is compared: the element is a
    // separate object, so each level would otherwise wait twice.
    __builtin_prefetch(n->iLeft);
    __builtin_prefetch(n->iRight);
    const IdObject& here = *n->iElement;
    if (key.isEqual(here)) return n;
    n = key.isGreater(here) ? n->iRight : n->iLeft;
  }
  return nullptr;
}

IdObject* BinTree::find(const IdObject& key) const {
  BinTreeNode* n = findNode(key);
  return n ? n->iElement.get() : nullptr;
}

// Takes out a node with at most one child and rebalances up from its parent.
void BinTree::unlinkNode(BinTreeNode* node) {
  QV_ASSERT(!node->iLeft || !node->iRight, "bintree");
  BinTreeNode* child = node->iLeft ? node->iLeft : node->iRight;
  BinTreeNode* p = node->iParent;
  bool shrunkLeft = p && p->iLeft == node;
  // The greatest has no right child: its left subtree or its parent holds
  // the next greatest. Rotations below leave that node in its place.
  if (node == iLast) iLast = child ? rightmost(child) : p;
  if (child) child->iParent = p;
  replaceChild(p, node, child);
  QV_ASSERT(iCount > 0, "bintree");
  --iCount;
  node->iElement.reset();
  recycle(node);

  while (p) {
    const int32_t oldDeep = p->iDeep;
    BinTreeNode* top;
    if (shrunkLeft) {
      if (p->iBalance == 0) {
        p->iBalance = 1;
        return;
      }
      if (p->iBalance < 0) {
        p->iBalance = 0;
        --p->iDeep;
        top = p;
      } else {
        if (p->iRight->iBalance < 0) rotateRight(p->iRight);
        top = rotateLeft(p);
        if (top->iDeep >= oldDeep) return;
      }
    } else {
      if (p->iBalance == 0) {
        p->iBalance = -1;
        return;
      }
      if (p->iBalance > 0) {
        p->iBalance = 0;
        --p->iDeep;
        top = p;
      } else {
        if (p->iLeft->iBalance > 0) rotateLeft(p->iLeft);
        top = rotateRight(p);
        if (top->iDeep >= oldDeep) return;
      }
    }
    p = top->iParent;
    if (p) shrunkLeft = p->iLeft == top;
  }
}

// Hands over the element of exactly this node. A node with two children
// keeps its place and takes the element of its in-order successor, whose
// node goes instead; no other node with an equal element is touched.
std::unique_ptr<IdObject> BinTree::detachNode(BinTreeNode* node) {
  std::unique_ptr<IdObject> result = std::move(node->iElement);
  if (node->iLeft && node->iRight) {
    BinTreeNode* succ = leftmost(node->iRight);
    node->iElement = std::move(succ->iElement);
    unlinkNode(succ);
  } else {
    unlinkNode(node);
  }
  return result;
}

std::unique_ptr<IdObject> BinTree::detach(const IdObject& key) {
  BinTreeNode* n = findNode(key);
  if (!n) return nullptr;
  return detachNode(n);
}

bool BinTree::remove(const IdObject& key) { return detach(key) != nullptr; }

std::unique_ptr<IdObject> BinTree::detachAt(const BinTreeIterator& at) {
  if (!at.node()) return nullptr;
  QV_ASSERT(at.tree() == this, "bintree");
  return detachNode(at.node());
}

bool BinTree::removeAt(const BinTreeIterator& at) { return detachAt(at) != nullptr; }

BinTreeIterator BinTree::findFirstEqual(const IdObject& key) const {
  BinTreeIterator it(*this);
  it.setNode(findNode(key));
  if (!it.valid()) return it;
  while (it.valid() && key.isEqual(*it.current())) it.prev();
  if (it.valid())
    it.next();
  else
    it.first();
  return it;
}

// ---- cursor

BinTreeIterator::BinTreeIterator(const BinTree& tree) : iTree(&tree) { first(); }

bool BinTreeIterator::next() {
  if (!iNode) return false;
  if (iNode->iRight) {
    iNode = leftmost(iNode->iRight);
    return true;
  }
  BinTreeNode* n = iNode;
  BinTreeNode* p = n->iParent;
  while (p && p->iRight == n) {
    n = p;
    p = p->iParent;
  }
  iNode = p;
  return iNode != nullptr;
}

bool BinTreeIterator::prev() {
  if (!iNode) return false;
  if (iNode->iLeft) {
    iNode = rightmost(iNode->iLeft);
    return true;
  }
  BinTreeNode* n = iNode;
  BinTreeNode* p = n->iParent;
  while (p && p->iLeft == n) {
    n = p;
    p = p->iParent;
  }
  iNode = p;
  return iNode != nullptr;
}

bool BinTreeIterator::stepForward() {
  bool was = iNode != nullptr;
  next();
  return was;
}

bool BinTreeIterator::stepBack() {
  bool was = iNode != nullptr;
  prev();
  return was;
}

bool BinTreeIterator::first() {
  iNode = iTree && iTree->iRoot ? leftmost(iTree->iRoot) : nullptr;
  return iNode != nullptr;
}

bool BinTreeIterator::last() {
  iNode = iTree && iTree->iRoot ? rightmost(iTree->iRoot) : nullptr;
  return iNode != nullptr;
}

void BinTreeIterator::assign(const BinTreeIterator& other) {
  iTree = other.iTree;
  iNode = other.iNode;
}

bool BinTreeIterator::attach(const BinTree& tree) {
  iTree = &tree;
  return first();
}

bool BinTreeIterator::reset(const BinTree& tree) { return attach(tree); }

}  // namespace qv
