#include "area/areaclose.h"
#include "area/replyindex.h"
#include "log/log.h"
#include "platform/env.h"

namespace qv {

void closeArea(Area& area) {
  if (!area.iBaseHandle) {
    // Without a base there is no lock and nothing to write an index beside.
    area.iLocked = false;
    area.iReplyIndex.reset();
    return;
  }
  consolePrintf("Flushing \n");
  if (area.iReplyIndex) {
    // Another area on the same base still adds to it; the last one writes it.
    if (area.iReplyIndex.use_count() == 1) {
      const ReplyIndex& index = static_cast<const ReplyIndex&>(*area.iReplyIndex);
      consolePrintf("%u Mails\n", index.count());
      const std::string file = replyIndexFile(area.iPath);
      if (index.changed() && !saveReplyIndex(file, index)) logMessage(0, "Unable to write '%s'.", file.c_str());
    }
    area.iReplyIndex.reset();
  }
  // Messages a toss held are written out at its flush points; one still
  // waiting is written now, and a failure said.
  if (Status st = area.iBaseHandle->flush(); !st) {
    logMessage(0, "Unable to store message in area %s.", area.iTag.c_str());
    logMessage(1, "%s", st.message().c_str());
  }
  if (area.iLocked) area.iBaseHandle->unlock();
  area.iLocked = false;
  if (area.iBaseHandle.use_count() == 1) {
    area.iBaseHandle->close();
    Env::get().lowerOpenFiles(2);
  }
  area.iBaseHandle.reset();
}

void closeAllAreas(SystemConfig& cfg) {
  for (AreaListIterator it(cfg.iEchoAreas); it.valid(); it.next()) closeArea(*it.current());
  for (AreaListIterator it(cfg.iNetAreas); it.valid(); it.next()) closeArea(*it.current());
  if (cfg.iDupeArea) closeArea(*cfg.iDupeArea);
  if (cfg.iBadArea) closeArea(*cfg.iBadArea);
}

}  // namespace qv
