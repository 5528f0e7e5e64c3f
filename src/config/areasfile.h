// The end of a run: the areas file written back from the echo-area list.
#pragma once

#include "config/sysconfig.h"
#include "platform/status.h"

namespace qv {

// Replaces the AreasCfg file with one line per echo area in list order, with
// the words the reader refused on the area's line of that file kept in it,
// then the lines of that file that the reader refused and that defined no
// area (an unknown keyword, a line skipped whole, a tag defined before),
// unchanged. The new contents go through a temporary file beside the real
// one (a symbolic link's target), synced and renamed over it with its
// owner, group and permissions kept, so a failed or killed run leaves the
// old file whole; a failure logs "Unable to write areas file '%s'" and is
// IoError with that text. A file that already holds exactly the new
// contents is left alone (ok). Nothing is written (and nothing logged) when the
// configuration gave no main address (cfg.iAreasFileRewritable false):
// Invalid. Nor when the file was not read whole and as text, is no regular
// file, is also read as configuration, or an area or the kept lines would
// not read back (cfg.iNoRewriteReason and the checks here): Invalid, with
// the reason logged at level 0 and on the console. Ok when the file was
// written.
Status rewriteAreasFile(const SystemConfig& cfg);

}  // namespace qv
