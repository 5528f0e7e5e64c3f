#include "config/areasfile.h"

#include <string>
#include <unordered_set>

#include "config/arealine.h"
#include "log/log.h"
#include "platform/env.h"

namespace qv {

Status rewriteAreasFile(const SystemConfig& cfg) {
  // A run that found no configuration would write an empty file, or every
  // area with -p0:0/0; what could not be read is never destroyed.
  if (!cfg.iAreasFileRewritable) {
    return Status::error(Status::Code::Invalid,
                         "Areas file '" + cfg.iAreasCfg + "' left as it was: the configuration gave no main address");
  }
  std::string content;
  for (AreaListIterator it(cfg.iEchoAreas); it.valid(); it.next()) appendAreaLine(content, *it.current());

  FileId id;
  if (!cfg.iRejectedAreaLines.empty() && Env::get().fileId(cfg.iAreasCfg, &id)) {
    std::unordered_set<std::string> kept;
    for (const RejectedAreaLine& r : cfg.iRejectedAreaLines) {
      if (!(r.iFile == id) || !kept.insert(r.iText).second) continue;
      content += r.iText;
      content += '\n';
    }
  }
  if (!writeFileAtomically(cfg.iAreasCfg, content)) {
    logMessage(0, "Unable to write areas file '%s'", cfg.iAreasCfg.c_str());
    return Status::error(Status::Code::IoError, "Unable to write areas file '" + cfg.iAreasCfg + "'");
  }
  return Status::ok();
}

}  // namespace qv
