// The end of a run: the areas file written back from the echo-area list.
#pragma once

#include "config/sysconfig.h"
#include "platform/status.h"

namespace qv {

// Replaces the AreasCfg file with one line per echo area in list order, with
// the words the reader refused on the area's line of that file kept in it,
// then the refused ECHOAREA lines of that file that defined no area (a path
// too long, a tag defined before), unchanged. The new contents go
// through a temporary file beside the real one (a symbolic link's target),
// synced and renamed over it with its permissions kept, so a failed or
// killed run leaves the old file whole; a failure logs "Unable to write
// areas file '%s'" and is IoError with that text. Nothing is written (and
// nothing logged) when the configuration gave no main address
// (cfg.iAreasFileRewritable false): Invalid. Ok when the file was written.
Status rewriteAreasFile(const SystemConfig& cfg);

}  // namespace qv
