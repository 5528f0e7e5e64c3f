#include "run/driver.h"

namespace qv {
int runQuorvel(int, char**) { return 0; }
}  // namespace qv
