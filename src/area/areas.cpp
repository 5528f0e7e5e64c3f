/*
 * Looks up areas and their linked addresses, and decides whether a sender may write to an area.
 * Areas compare by tag without regard to case, so a lookup builds a temporary Area from the tag as
 * its key. The sender test builds on the link lookups and logs a reason whenever it refuses.
 */
#include "area/areas.h"

#include "log/log.h"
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
  return "LOCAL";
}

// Longer tags are cut. The key in findArea is cut here too, so an overlong tag still finds its
// area, but tags that differ only past kMaxTag count as the same.
Area::Area(const std::string& tag) : iTag(tag.substr(0, kMaxTag)) {}

// An area closed earlier has no base handle left, so this second call takes the short way out.
Area::~Area() { closeArea(*this); }

bool Area::isEqual(const IdObject& obj) const {
  return compareNoCase(iTag, static_cast<const Area&>(obj).iTag) == 0;
}

bool Area::isGreater(const IdObject& obj) const {
  return compareNoCase(iTag, static_cast<const Area&>(obj).iTag) > 0;
}

void Area::setDescription(const std::string& text) { iDescription = text.substr(0, kMaxDescription); }

Area* findArea(const AreaList& list, const std::string& tag) {
  Area key(tag);
  return list.find(key);
}

bool addArea(AreaList& list, std::unique_ptr<Area> area) { return list.insert(std::move(area)); }

bool addLink(Area& area, const NetAddr& addr) { return area.iLinks.insert(std::make_unique<NetAddr>(addr)); }

bool removeLink(Area& area, const NetAddr& addr) { return area.iLinks.remove(addr); }

// All four parts must agree: a link for 2:250/100 does not cover its point 2:250/100.7.
bool isLinked(const Area& area, const NetAddr& addr) { return area.iLinks.find(addr) != nullptr; }

bool isReadOnly(const Area& area, const NetAddr& addr) { return area.iReadOnlyLinks.find(addr) != nullptr; }

bool checkSender(const Area& area, const NetAddr& sender, const NodeList& links) {
  if (!isLinked(area, sender)) {
    logMessage(0, "Sender is not linked.");
    return false;
  }
  if (isReadOnly(area, sender)) {
    logMessage(0, "Sender is read-only.");
    return false;
  }
  if (const Node* node = findNode(links, sender)) {
    if (node->areaAccess(&area) == 0) {
      logMessage(0, "Access deny.");
      return false;
    }
  } else if (area.iGroup != 0 || area.iReadLevel != 0 || area.iWriteLevel != 0) {
    // A system without a link record has no level and no groups.
    logMessage(0, "Access deny.");
    return false;
  }
  return true;
}

}  // namespace qv
