// The balanced sorted tree (AVL) that holds every ordered collection, its
// cursor, and the typed forms per element type.
//
// The tree owns its elements: an element handed to it is destroyed by it on
// a refused insert, on remove, on clear and with the tree. Only detach hands
// an element back. Nodes and elements are separate objects on the free store.
// A tree keeps the nodes it unlinks (up to kSpareNodes of them) for its next
// inserts, so a tree emptied and filled again, as for every message read,
// does not go back to the heap for them; they are freed with the tree.
//
// Typed forms, for an element class T derived from IdObject:
//   TypedBinTree<T>          typed insert / insertDuplicate / remove / detach /
//                            find / findFirstEqual, taking std::unique_ptr<T>
//                            or a key const T& and returning T*
//   TypedBinTreeIterator<T>  a cursor whose current() is a T*
// A typed tree only ever holds T, so its typed results are cast back safely.
//
// A cursor stays valid only while its tree is not changed by removal,
// detaching or clearing. Const-ness is that of the tree's shape: a const tree
// still hands out its elements for change (their key must not change).
#pragma once

#include <cstdint>
#include <memory>

#include "support/idobject.h"

namespace qv {

struct BinTreeNode {
  explicit BinTreeNode(std::unique_ptr<IdObject> element) : iElement(std::move(element)) {}

  std::unique_ptr<IdObject> iElement;
  BinTreeNode* iLeft = nullptr;    // smaller elements
  BinTreeNode* iRight = nullptr;   // greater elements (and, for duplicates, older equal ones)
  BinTreeNode* iParent = nullptr;
  int32_t iDeep = 0;     // height: 0 for a leaf, an absent child counts as -1
  int32_t iBalance = 0;  // iDeep of iRight minus iDeep of iLeft: -1, 0 or 1
};

class BinTreeIterator;

class BinTree {
 public:
  // The most unlinked nodes a tree keeps for reuse.
  static constexpr uint32_t kSpareNodes = 4096;

  BinTree() = default;
  virtual ~BinTree();
  BinTree(const BinTree&) = delete;
  BinTree& operator=(const BinTree&) = delete;
  // Moving hands all nodes over; the source is left empty.
  BinTree(BinTree&& other) noexcept;
  BinTree& operator=(BinTree&& other) noexcept;

  virtual uint32_t count() const { return iCount; }
  // Destroys all nodes and elements.
  virtual void clear();
  // Inserts unless an equal element is present; on refusal the element is
  // destroyed and the result is false.
  virtual bool insert(std::unique_ptr<IdObject> element);
  // The same, but a refused element stays with the caller.
  bool insertOrKeep(std::unique_ptr<IdObject>& element) { return insertElement(element, true); }
  // Inserts even beside equal elements: the new one comes before all equal
  // ones in order, so the most recently inserted is met first. Always true.
  virtual bool insertDuplicate(std::unique_ptr<IdObject> element);
  // Unlinks the element equal to key and destroys it; false if none.
  virtual bool remove(const IdObject& key);
  // Unlinks the element equal to key and hands it over; null if none.
  virtual std::unique_ptr<IdObject> detach(const IdObject& key);
  // The element equal to key, still owned by the tree; null if none.
  virtual IdObject* find(const IdObject& key) const;
  // A cursor on the first element equal to key in order, or an exhausted one.
  BinTreeIterator findFirstEqual(const IdObject& key) const;

  // Unlinks exactly the element the cursor stands on (not merely one equal
  // to it) and hands it over; null on an exhausted cursor. The cursor is
  // invalid afterwards.
  std::unique_ptr<IdObject> detachAt(const BinTreeIterator& at);
  // The same, destroying the element; false on an exhausted cursor.
  bool removeAt(const BinTreeIterator& at);

  bool empty() const { return iCount == 0; }
  const BinTreeNode* root() const { return iRoot; }

 protected:
  // The node holding an element equal to key, by the descent rule.
  BinTreeNode* findNode(const IdObject& key) const;

 private:
  friend class BinTreeIterator;

  bool insertElement(std::unique_ptr<IdObject>& element, bool unique);
  BinTreeNode* newNode(std::unique_ptr<IdObject>& element);
  void recycle(BinTreeNode* node);  // its element already gone
  std::unique_ptr<IdObject> detachNode(BinTreeNode* node);
  void unlinkNode(BinTreeNode* node);
  void replaceChild(BinTreeNode* parent, BinTreeNode* from, BinTreeNode* to);
  BinTreeNode* rotateLeft(BinTreeNode* n);
  BinTreeNode* rotateRight(BinTreeNode* n);
  void destroy(BinTreeNode* node);

  BinTreeNode* iRoot = nullptr;
  BinTreeNode* iLast = nullptr;  // the greatest element's node; null when empty
  uint32_t iCount = 0;
  uint32_t iSpareCount = 0;
  BinTreeNode* iSpare = nullptr;  // unlinked nodes, chained through iRight
};

// A cursor over a tree in order. Constructed on a tree it stands on the
// first (smallest) element; on an empty tree it is exhausted from the start.
class BinTreeIterator {
 public:
  BinTreeIterator() = default;
  explicit BinTreeIterator(const BinTree& tree);
  virtual ~BinTreeIterator() = default;
  BinTreeIterator(const BinTreeIterator&) = default;
  BinTreeIterator& operator=(const BinTreeIterator&) = default;

  // Whether the cursor was on an element, then moves to the next one.
  virtual bool stepForward();
  // Moves to the next element; whether it is on one afterwards.
  virtual bool next();
  virtual bool stepBack();
  virtual bool prev();
  virtual bool valid() const { return iNode != nullptr; }
  // To the smallest / greatest element; whether there is one.
  virtual bool first();
  virtual bool last();
  // Takes over the other cursor's tree and position.
  virtual void assign(const BinTreeIterator& other);
  // The element under the cursor, or null when exhausted.
  virtual IdObject* current() const { return iNode ? iNode->iElement.get() : nullptr; }
  // Both switch to the given tree and go to its first element.
  virtual bool attach(const BinTree& tree);
  virtual bool reset(const BinTree& tree);
  virtual void setNode(BinTreeNode* node) { iNode = node; }

  BinTreeNode* node() const { return iNode; }
  const BinTree* tree() const { return iTree; }

 protected:
  const BinTree* iTree = nullptr;
  BinTreeNode* iNode = nullptr;  // null: exhausted
};

// The typed forms hide the generic ones on purpose: through a typed tree only
// T goes in, since what comes out is cast back to T. The generic forms stay
// reachable through a BinTree reference.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"

template <class T>
class TypedBinTree;

template <class T>
class TypedBinTreeIterator : public BinTreeIterator {
 public:
  TypedBinTreeIterator() = default;
  explicit TypedBinTreeIterator(const TypedBinTree<T>& tree) : BinTreeIterator(tree) {}
  // Adopts a generic cursor known to run over a TypedBinTree<T>.
  explicit TypedBinTreeIterator(const BinTreeIterator& other) : BinTreeIterator(other) {}

  TypedBinTreeIterator& assign(const TypedBinTreeIterator& other) {
    BinTreeIterator::assign(other);
    return *this;
  }
  TypedBinTreeIterator& attach(const TypedBinTree<T>& tree) {
    BinTreeIterator::attach(tree);
    return *this;
  }
  TypedBinTreeIterator& reset(const TypedBinTree<T>& tree) {
    BinTreeIterator::reset(tree);
    return *this;
  }
  T* current() const override { return static_cast<T*>(BinTreeIterator::current()); }
};

template <class T>
class TypedBinTree : public BinTree {
 public:
  TypedBinTree() = default;

  bool insert(std::unique_ptr<T> element) { return BinTree::insert(std::move(element)); }
  bool insertOrKeep(std::unique_ptr<T>& element) {
    std::unique_ptr<IdObject> e(element.release());
    bool inserted = BinTree::insertOrKeep(e);
    element.reset(static_cast<T*>(e.release()));
    return inserted;
  }
  bool insertDuplicate(std::unique_ptr<T> element) {
    return BinTree::insertDuplicate(std::move(element));
  }
  bool remove(const T& key) { return BinTree::remove(key); }
  std::unique_ptr<T> detach(const T& key) {
    return std::unique_ptr<T>(static_cast<T*>(BinTree::detach(key).release()));
  }
  T* find(const T& key) const { return static_cast<T*>(BinTree::find(key)); }
  TypedBinTreeIterator<T> findFirstEqual(const T& key) const {
    return TypedBinTreeIterator<T>(BinTree::findFirstEqual(key));
  }
  std::unique_ptr<T> detachAt(const BinTreeIterator& at) {
    return std::unique_ptr<T>(static_cast<T*>(BinTree::detachAt(at).release()));
  }
};

#pragma GCC diagnostic pop

}  // namespace qv
