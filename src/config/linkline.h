// Link lines: the switches of a Node line applied to its link.
#pragma once

#include <string_view>

#include "config/configline.h"
#include "config/nodes.h"

namespace qv {

// Applies the switches of a Node line (the rest after its address).
void readLinkLine(ConfigLine& line, Node& node, std::string_view rest);

}  // namespace qv
