// Area lines: the reader of their switches into an area record, and the
// writer that puts an area back into the same syntax.
#pragma once

#include <string>
#include <string_view>

#include "config/areas.h"
#include "config/configline.h"
#include "platform/env.h"

namespace qv {

// Reads the rest of an area line (after its keyword) into a new area of the
// kind and files it: the echo, net or local list, or the bad or dupe area.
void readAreaLine(ConfigLine& line, AreaKind kind, std::string_view rest);

// One area line in the syntax the area-line reader takes, newline included.
std::string areaLine(const Area& area);
// The same, appended to out.
void appendAreaLine(std::string& out, const Area& area);
// Writes areaLine to file; nothing when there is no file. False when the
// write failed.
bool writeAreaLine(const Area& area, File* file);

}  // namespace qv
