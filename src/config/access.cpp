#include "config/access.h"

#include "log/log.h"

namespace qv {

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
