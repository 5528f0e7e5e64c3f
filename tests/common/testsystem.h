// A system built in code for the tests of area writing and tossing: main
// address 2:240/1 (its only AKA), the outbound in dir/out with the Squish
// outbound cache dir/out.sq, and Squish areas with that address.
#pragma once

#include <memory>
#include <string>

#include "common/tempdir.h"
#include "config/sysconfig.h"
#include "platform/env.h"

namespace qv::test {

// False when the outbound cache directory cannot be made.
inline bool setUpSystem(SystemConfig& cfg, const TempDir& dir) {
  cfg.iMainAddress = NetAddr(2, 240, 1, 0);
  cfg.iAkas.insert(std::make_unique<NetAddr>(cfg.iMainAddress));
  cfg.iOutbound = dir / "out";
  return Env::host().makeDir(dir / "out.sq");
}

inline std::unique_ptr<Area> squishArea(const SystemConfig& cfg, const std::string& tag, AreaKind kind,
                                        const std::string& path) {
  auto a = std::make_unique<Area>(tag);
  a->iKind = kind;
  a->iPath = path;
  a->iBaseType = BaseType::kSquish;
  a->iAka = cfg.iMainAddress;
  return a;
}

}  // namespace qv::test
