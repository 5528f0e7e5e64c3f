#include "config/areasfile.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "config/arealine.h"
#include "config/linesource.h"
#include "log/log.h"
#include "platform/env.h"

namespace qv {

Status rewriteAreasFile(const SystemConfig& cfg) {
  // A run that found no configuration would write an empty file, or every
  // area with -p0:0/0; what could not be read is never destroyed.
  if (!cfg.iAreasFileRewritable) {
    return Status::error(Status::Code::kInvalid,
                         "Areas file '" + cfg.iAreasCfg + "' left as it was: the configuration gave no main address");
  }
  // What the reader could not make sense of is not rewritten; each reason
  // is a level-0 line and a console line of the same text.
  auto refuse = [](const std::string& reason) {
    logMessage(0, "%s", reason.c_str());
    consolePrintf("%s\n", reason.c_str());
    return Status::error(Status::Code::kInvalid, reason);
  };
  if (!cfg.iNoRewriteReason.empty()) return refuse(cfg.iNoRewriteReason);
  // Only a regular file (or none yet) is replaced: a device or FIFO named
  // by AreasCfg stays what it is.
  FileInfo info;
  const bool present = Env::get().fileInfo(cfg.iAreasCfg, &info);
  if (present && info.kind != FileKind::kRegular)
    return refuse("Areas file '" + cfg.iAreasCfg + "' is not a regular file, not rewritten");
  // Only the refused lines of this file come back into it: those of another
  // file stay there. A line that still defined its area is written once,
  // as that area's line with the refused words in it; a line that defined
  // no area is kept whole, once (a file read twice gives it twice).
  std::unordered_map<const Area*, const std::string*> refusedWords;
  std::string keptWhole;
  FileId id;
  if (!cfg.iRejectedAreaLines.empty() && Env::get().fileId(cfg.iAreasCfg, &id)) {
    std::unordered_set<std::string> seen;
    for (const RejectedAreaLine& r : cfg.iRejectedAreaLines) {
      if (!(r.iFile == id) || !seen.insert(r.iText).second) continue;
      if (r.iDefinesArea) {
        if (const Area* area = findArea(cfg.iEchoAreas, r.iTag)) refusedWords.emplace(area, &r.iRefusedWords);
      } else {
        keptWhole += r.iText;
        keptWhole += '\n';
      }
    }
  }
  std::string content;
  for (AreaListIterator it(cfg.iEchoAreas); it.valid(); it.next()) {
    const Area& area = *it.current();
    auto refused = refusedWords.empty() ? refusedWords.end() : refusedWords.find(&area);
    size_t at = content.size();
    appendAreaLine(content, area, refused == refusedWords.end() ? std::string_view() : *refused->second);
    // Never a line that the reader would refuse on the next run.
    if (content.size() - at - 1 > LineSource::kMaxLine) {
      return refuse("Area '" + area.iTag + "' would be written on a line too long, areas file '" + cfg.iAreasCfg +
                    "' not rewritten");
    }
  }
  content += keptWhole;
  // A file that already says exactly this is left as it is: most runs
  // change no link, and a rewrite costs two syncs.
  if (present && info.size == static_cast<int64_t>(content.size())) {
    std::string now;
    if (readWholeFile(cfg.iAreasCfg, &now) && now == content) return Status::ok();
  }
  if (!writeFileAtomically(cfg.iAreasCfg, content)) {
    logMessage(0, "Unable to write areas file '%s'", cfg.iAreasCfg.c_str());
    return Status::error(Status::Code::kIoError, "Unable to write areas file '" + cfg.iAreasCfg + "'");
  }
  return Status::ok();
}

}  // namespace qv
