// The comparable element base: every object kept in a BinTree or a List
// derives from IdObject and defines its own equality and order.
#pragma once

#include <cstdint>

namespace qv {

// Kind tags of the element classes that check the kind of what they are
// compared with. Other element kinds leave iId at 0 and do not test it.
enum : uint16_t {
  kIdNone = 0,
  kIdNetAddr = 1000,
  kIdNode = 1002,
  kIdOutboundPacket = 1003,
  kIdArchiverDef = 1004,
};

// The root of every collected object: nothing but a virtual destructor.
class Object {
 public:
  virtual ~Object() = default;
};

class IdObject : public Object {
 public:
  IdObject() = default;
  explicit IdObject(uint16_t id) : iId(id) {}

  // The two comparisons each concrete class defines; the containers use only
  // these (and the destructor).
  virtual bool isEqual(const IdObject& obj) const = 0;
  virtual bool isGreater(const IdObject& obj) const = 0;

  // Derived from the two above.
  virtual bool isNotEqual(const IdObject& obj) const { return !isEqual(obj); }
  virtual bool isLess(const IdObject& obj) const { return !isEqual(obj) && !isGreater(obj); }
  virtual bool isGreaterOrEqual(const IdObject& obj) const { return isGreater(obj) || isEqual(obj); }
  virtual bool isLessOrEqual(const IdObject& obj) const { return !isGreater(obj); }

  // Not virtual: it is asked on every comparison, and no kind overrides it.
  uint16_t get_id() const { return iId; }

 protected:
  IdObject(const IdObject&) = default;
  IdObject& operator=(const IdObject&) = default;

  uint16_t iId = kIdNone;  // set by each concrete class in its constructor
};

}  // namespace qv
