#include "area/areaclose.h"

namespace qv {

// Until area writing brings the reply index, closing an area releases its
// message base and forgets the index.
void closeArea(Area& area) {
  if (area.iBaseHandle) {
    if (area.iLocked) area.iBaseHandle->unlock();
    area.iBaseHandle->close();
    area.iBaseHandle.reset();
  }
  area.iLocked = false;
  area.iReplyIndex.reset();
}

void closeAllAreas(SystemConfig& cfg) {
  for (AreaListIterator it(cfg.iEchoAreas); it.valid(); it.next()) closeArea(*it.current());
  for (AreaListIterator it(cfg.iNetAreas); it.valid(); it.next()) closeArea(*it.current());
  if (cfg.iDupeArea) closeArea(*cfg.iDupeArea);
  if (cfg.iBadArea) closeArea(*cfg.iBadArea);
}

}  // namespace qv
