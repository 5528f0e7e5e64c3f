// Names for areas that come from outside: which tags can be an area at
// all, and the file name a new area's base gets from its tag.
#pragma once

#include <string>
#include <string_view>

#include "config/sysconfig.h"

namespace qv {

// Whether a tag from another system may become an area: not empty, and
// nothing that the areas file would read back as something else (a space,
// a single or double quote, a control character, the byte 255).
bool isAcceptableTag(std::string_view tag);

// The tag as it may stand in a reply or a log line: control characters
// become '?'.
std::string shownTag(std::string_view tag);

// The file-name part of a new area's path in the given mode: FAT the first
// eight characters with dots replaced, HPFS the whole tag, CHKSUM a sum of
// the characters weighed by their positions. Besides the characters no
// file system of the original host takes, the host's path separators,
// control characters and a leading dot become '_', so the name never
// leaves the directory it is joined to and is never hidden.
std::string newAreaFileName(std::string_view tag, NewAreaMode mode);

}  // namespace qv
