// Where a base lies on disk, worked out once from the path its caller names,
// so that neither back end splits or trims that path again on its way in.
#pragma once

#include <string>

#include "msgbase/basetype.h"

namespace qv {

struct BasePlace {
  std::string iPath;  // as the caller named it: what refusals quote
  // The folder that must exist: the one holding a Squish base's two files,
  // or a *.MSG area itself without trailing separators.
  std::string iDir;
};

BasePlace basePlaceOf(const std::string& path, BaseType type);

}  // namespace qv
