#include "area/areas.h"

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

}  // namespace qv
