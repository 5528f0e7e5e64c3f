// Closing areas: what a command does with every area it treated, and the
// end of a run with all of them.
#pragma once

#include "config/areas.h"
#include "config/sysconfig.h"

namespace qv {

// Closes the area's message base (unlocking it) and drops its reply index.
void closeArea(Area& area);

// Closes every echo area in list order, then every net area, then the dupe
// area and the bad area.
void closeAllAreas(SystemConfig& cfg);

}  // namespace qv
