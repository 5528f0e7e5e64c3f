// Closing areas: what a command does with every area it treated, and the
// end of a run with all of them.
#pragma once

#include "config/areas.h"
#include "config/sysconfig.h"

namespace qv {

// Writes the area's reply index, releases its lock and closes its message
// base; the last of several areas sharing a base closes it. An area that
// is not open is left as it is, silently.
void closeArea(Area& area);

// Closes every echo area in list order, then every net area, then the dupe
// area and the bad area.
void closeAllAreas(SystemConfig& cfg);

}  // namespace qv
