// The append-only doubly linked list, its cursor, and the typed forms.
//
// The list owns its elements: they are destroyed on clear and with the list.
// There is no removal of single elements. append takes constant time.
//
// Typed forms, for an element class T derived from IdObject:
//   TypedList<T>          typed append taking std::unique_ptr<T>
//   TypedListIterator<T>  a cursor whose current() is a T*
//
// A cursor stays valid only while its list is not cleared.
#pragma once

#include <cstdint>
#include <memory>

#include "support/idobject.h"

namespace qv {

struct ListNode {
  explicit ListNode(std::unique_ptr<IdObject> element) : iElement(std::move(element)) {}
  virtual ~ListNode() = default;  // destroys the element
  ListNode(const ListNode&) = delete;
  ListNode& operator=(const ListNode&) = delete;

  std::unique_ptr<IdObject> iElement;
  ListNode* iPrev = nullptr;  // toward the head
  ListNode* iNext = nullptr;  // toward the tail
};

class List {
 public:
  List() = default;
  virtual ~List();  // as clear()
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  // Moving hands all nodes over; the source is left empty.
  List(List&& other) noexcept;
  List& operator=(List&& other) noexcept;

  // Destroys the nodes from head to tail, each with its element.
  virtual void clear();
  // A new node after the tail. Always true.
  virtual bool append(std::unique_ptr<IdObject> element);

  uint32_t count() const { return iCount; }
  bool empty() const { return iCount == 0; }
  ListNode* head() const { return iHead; }
  ListNode* tail() const { return iTail; }

 private:
  ListNode* iHead = nullptr;  // first appended
  ListNode* iTail = nullptr;  // last appended
  uint32_t iCount = 0;
};

// A cursor over a list. Constructed on a list it stands on the head; on an
// empty list it is exhausted from the start.
class ListIterator {
 public:
  ListIterator() = default;
  explicit ListIterator(const List& list) : iList(&list), iNode(list.head()) {}
  virtual ~ListIterator() = default;
  ListIterator(const ListIterator&) = default;
  ListIterator& operator=(const ListIterator&) = default;

  // Whether the cursor was on an element, then moves toward the tail.
  virtual bool stepForward();
  // Moves toward the tail; whether it is on an element afterwards.
  virtual bool next();
  virtual bool stepBack();
  virtual bool prev();
  virtual bool valid() const { return iNode != nullptr; }
  // To the head / tail; whether there is one.
  virtual bool first();
  virtual bool last();
  // The element under the cursor, or null when exhausted.
  virtual IdObject* current() const { return iNode ? iNode->iElement.get() : nullptr; }
  // Both switch to the given list and go to its head.
  virtual bool attach(const List& list);
  virtual bool reset(const List& list);
  virtual void setNode(ListNode* node) { iNode = node; }

  ListNode* node() const { return iNode; }
  const List* list() const { return iList; }

 protected:
  const List* iList = nullptr;
  ListNode* iNode = nullptr;  // null: exhausted
};

// The typed forms hide the generic ones on purpose: through a typed list only
// T goes in, since what comes out is cast back to T.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"

template <class T>
class TypedList : public List {
 public:
  TypedList() = default;
  bool append(std::unique_ptr<T> element) { return List::append(std::move(element)); }
};

template <class T>
class TypedListIterator : public ListIterator {
 public:
  TypedListIterator() = default;
  explicit TypedListIterator(const TypedList<T>& list) : ListIterator(list) {}

  TypedListIterator& attach(const TypedList<T>& list) {
    ListIterator::attach(list);
    return *this;
  }
  TypedListIterator& reset(const TypedList<T>& list) {
    ListIterator::reset(list);
    return *this;
  }
  T* current() const override { return static_cast<T*>(ListIterator::current()); }
};

#pragma GCC diagnostic pop

}  // namespace qv
