// A host with stand-ins for what a test must not wait for or depend on:
// a clock that may stand still, sleeps that pass at once and are only
// noted, and a current directory of the test's choosing.
#pragma once

#include <ctime>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace qv::test {

class StandInEnv : public EnvWrapper {
 public:
  explicit StandInEnv(Env& target = Env::host()) : EnvWrapper(target) {}

  std::time_t now() override { return iNow != 0 ? iNow : EnvWrapper::now(); }
  std::string currentDir() override { return iCwd ? *iCwd : EnvWrapper::currentDir(); }
  void sleepMs(unsigned ms) override { iSleeps.push_back(ms); }

  // The milliseconds all sleeps asked for.
  unsigned slept() const { return std::accumulate(iSleeps.begin(), iSleeps.end(), 0u); }

  std::time_t iNow = 0;             // the clock stands here; 0: the host's clock
  std::optional<std::string> iCwd;  // the current directory; "" when it is unknown
  std::vector<unsigned> iSleeps;    // each sleep asked for, in milliseconds
};

}  // namespace qv::test
