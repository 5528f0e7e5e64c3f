// What a look into a base found, for either kind of base.
#pragma once

#include <string>
#include <vector>

namespace qv {

struct BaseReport {
  std::vector<std::string> problems;  // faults of the base
  std::vector<std::string> notes;     // harmless findings (unreachable space)
};

}  // namespace qv
