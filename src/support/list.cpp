/*
 * Keeps a chain of heap nodes, each owning one element, and moves cursors along it. List changes
 * head, tail and count together; ListIterator only borrows nodes, so clearing the list leaves its
 * cursors dangling.
 */
#include "support/list.h"

#include <utility>

#include "support/qvassert.h"

namespace qv {

List::~List() { clear(); }

List::List(List&& other) noexcept : iHead(other.iHead), iTail(other.iTail), iCount(other.iCount) {
  other.iHead = other.iTail = nullptr;
  other.iCount = 0;
}

List& List::operator=(List&& other) noexcept {
  if (this != &other) {
    clear();
    // clear() has already emptied this list, so the swaps leave other empty.
    std::swap(iHead, other.iHead);
    std::swap(iTail, other.iTail);
    std::swap(iCount, other.iCount);
  }
  return *this;
}

void List::clear() {
  ListNode* n = iHead;
  while (n) {
    // The successor is read before the delete, because the link dies with the node.
    ListNode* next = n->iNext;
    delete n;
    n = next;
  }
  iHead = iTail = nullptr;
  iCount = 0;
}

bool List::append(std::unique_ptr<IdObject> element) {
  QV_ASSERT(element != nullptr, "list");
  ListNode* n = new ListNode(std::move(element));
  n->iPrev = iTail;
  if (iTail)
    iTail->iNext = n;
  else
    iHead = n;
  iTail = n;
  ++iCount;
  return true;
}

bool ListIterator::next() {
  // An exhausted cursor stays exhausted: stepping back does not return to the tail; last() does.
  if (!iNode) return false;
  iNode = iNode->iNext;
  return iNode != nullptr;
}

bool ListIterator::prev() {
  if (!iNode) return false;
  iNode = iNode->iPrev;
  return iNode != nullptr;
}

bool ListIterator::stepForward() {
  bool was = iNode != nullptr;
  next();
  return was;
}

bool ListIterator::stepBack() {
  bool was = iNode != nullptr;
  prev();
  return was;
}

bool ListIterator::first() {
  iNode = iList ? iList->head() : nullptr;
  return iNode != nullptr;
}

bool ListIterator::last() {
  iNode = iList ? iList->tail() : nullptr;
  return iNode != nullptr;
}

bool ListIterator::attach(const List& list) {
  iList = &list;
  return first();
}

bool ListIterator::reset(const List& list) { return attach(list); }

}  // namespace qv
