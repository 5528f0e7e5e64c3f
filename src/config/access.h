// The access check: whether a system may bring mail into an area, by the
// area's link sets and the link's level and groups.
#pragma once

#include "addr/netaddr.h"
#include "config/areas.h"
#include "config/nodes.h"

namespace qv {

// Whether mail from sender (the origin of its packet) may go into the area;
// a refusal is logged at level 0.
bool checkSender(const Area& area, const NetAddr& sender, const NodeList& links);

}  // namespace qv
