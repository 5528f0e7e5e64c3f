// Message areas: the area record (its settings only: what a run holds
// open of it is the write session's), the area lists ordered by tag without
// regard to case, their lookups and the link sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "addr/netaddr.h"
#include "msgbase/basetype.h"
#include "support/bintree.h"
#include "support/idobject.h"

namespace qv {

enum class AreaKind : uint8_t { LOCAL = 0, ECHO = 1, NET = 2, BAD = 3, DUPE = 4 };

// "LOCAL", "ECHO", "NET", "BAD", "DUPE": the kind's word in "%sAREA".
const char* areaKindName(AreaKind kind);

class Area : public IdObject {
 public:
  static constexpr size_t kMaxTag = 79;
  static constexpr size_t kMaxDescription = 79;
  static constexpr size_t kMaxPath = 255;

  // All fields zero or empty (a *.MSG base); the tag is cut to 79 characters, so that a
  // lookup key and a stored tag never differ.
  explicit Area(const std::string& tag = std::string());
  ~Area() override = default;
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  // Tags compared without regard to the case of ASCII letters.
  bool isEqual(const IdObject& obj) const override;
  bool isGreater(const IdObject& obj) const override;

  void setDescription(const std::string& text);  // cut to 79

  std::string iTag;
  std::string iDescription;
  std::string iPath;  // up to 255; the reader refuses a longer one
  BaseType iBaseType = BaseType::kMsg;
  AreaKind iKind = AreaKind::LOCAL;
  NetAddr iAka;
  uint16_t iRetentionDays = 0;
  uint16_t iMaxMessages = 0;
  uint16_t iSkipMessages = 0;
  uint16_t iReadLevel = 0;
  uint16_t iWriteLevel = 0;
  char iGroup = 0;  // upper case; 0: no group
  NetAddrTree iLinks;
  NetAddrTree iReadOnlyLinks;
  NetAddrTree iPlusList;
  NetAddrTree iBangList;
};

using AreaList = TypedBinTree<Area>;
using AreaListIterator = TypedBinTreeIterator<Area>;

// The area of that tag, case ignored, or null.
Area* findArea(const AreaList& list, const std::string& tag);
// Adds area unless one of the same tag is there; then area is destroyed and
// the result is false (the first definition wins).
bool addArea(AreaList& list, std::unique_ptr<Area> area);

// True when added, false when addr was already linked.
bool addLink(Area& area, const NetAddr& addr);
// True when addr was linked and is removed.
bool removeLink(Area& area, const NetAddr& addr);
bool isLinked(const Area& area, const NetAddr& addr);
bool isReadOnly(const Area& area, const NetAddr& addr);

}  // namespace qv
