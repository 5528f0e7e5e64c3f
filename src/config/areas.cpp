/*
 * Gives area records their order by tag and wraps the tree calls on area lists and link sets.
 * Since the order rests on iTag, the tag of a filed area must stay as it is.
 */
#include "config/areas.h"

#include "support/textcase.h"

namespace qv {

const char* areaKindName(AreaKind kind) {
  switch (kind) {
    case AreaKind::LOCAL: return "LOCAL";
    case AreaKind::ECHO: return "ECHO";
    case AreaKind::NET: return "NET";
    case AreaKind::BAD: return "BAD";
    case AreaKind::DUPE: return "DUPE";
  }
  // Reached only by a value outside the five enumerators.
  return "LOCAL";
}

Area::Area(const std::string& tag) : iTag(tag.substr(0, kMaxTag)) {}

bool Area::isEqual(const IdObject& obj) const {
  return compareNoCase(iTag, static_cast<const Area&>(obj).iTag) == 0;
}

bool Area::isGreater(const IdObject& obj) const {
  return compareNoCase(iTag, static_cast<const Area&>(obj).iTag) > 0;
}

void Area::setDescription(const std::string& text) { iDescription = text.substr(0, kMaxDescription); }

Area* findArea(const AreaList& list, const std::string& tag) {
  // The constructor cuts the key like a stored tag, so a 90-character tag finds the area filed
  // under its first 79.
  Area key(tag);
  return list.find(key);
}

bool addArea(AreaList& list, std::unique_ptr<Area> area) { return list.insert(std::move(area)); }

bool addLink(Area& area, const NetAddr& addr) { return area.iLinks.insert(std::make_unique<NetAddr>(addr)); }

bool removeLink(Area& area, const NetAddr& addr) { return area.iLinks.remove(addr); }

bool isLinked(const Area& area, const NetAddr& addr) { return area.iLinks.find(addr) != nullptr; }

bool isReadOnly(const Area& area, const NetAddr& addr) { return area.iReadOnlyLinks.find(addr) != nullptr; }

}  // namespace qv
