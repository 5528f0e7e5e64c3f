// The end of a run: the areas file written back from the echo-area list.
#pragma once

#include "config/sysconfig.h"

namespace qv {

// Replaces the AreasCfg file with one line per echo area in list order, then
// the refused ECHOAREA lines of that file, unchanged. The new contents go
// through a temporary file beside the real one (a symbolic link's target),
// synced and renamed over it with its permissions kept, so a failed or
// killed run leaves the old file whole; a failure logs "Unable to write
// areas file '%s'". Nothing is written when the configuration gave no main
// address (cfg.iAreasFileRewritable false). True when the file was written.
bool rewriteAreasFile(const SystemConfig& cfg);

}  // namespace qv
