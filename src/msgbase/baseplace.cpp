#include "msgbase/baseplace.h"

#include "platform/paths.h"

namespace qv {

BasePlace basePlaceOf(const std::string& path, BaseType type) {
  BasePlace place;
  place.iPath = path;
  switch (type) {
    case BaseType::kSquish:
      splitPath(path, &place.iDir, nullptr);
      break;
    case BaseType::kMsg:
      place.iDir = trimTrailingSeparators(path);
      break;
  }
  return place;
}

}  // namespace qv
