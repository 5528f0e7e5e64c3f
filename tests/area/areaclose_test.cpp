// Closing areas: a command's own areas and every area at the end of a run.
#include "area/areaclose.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/bintree.h"

namespace qv {
namespace {

// An area of the kind as area writing leaves it: locked, with a reply index.
std::unique_ptr<Area> openedArea(const std::string& tag, AreaKind kind) {
  auto area = std::make_unique<Area>(tag);
  area->iKind = kind;
  area->iLocked = true;
  area->iReplyIndex = std::make_unique<BinTree>();
  return area;
}

bool closed(const Area& area) { return !area.iLocked && !area.iReplyIndex && !area.iBaseHandle; }

TEST(AreaClose, ShutdownClosesEveryArea) {
  SystemConfig cfg;
  addArea(cfg.iEchoAreas, openedArea("A", AreaKind::ECHO));
  addArea(cfg.iEchoAreas, openedArea("B", AreaKind::ECHO));
  addArea(cfg.iNetAreas, openedArea("N", AreaKind::NET));
  cfg.iBadArea = openedArea("BAD", AreaKind::BAD);
  cfg.iDupeArea = openedArea("DUPE", AreaKind::DUPE);
  closeAllAreas(cfg);
  EXPECT_TRUE(closed(*findArea(cfg.iEchoAreas, "A")));
  EXPECT_TRUE(closed(*findArea(cfg.iEchoAreas, "B")));
  EXPECT_TRUE(closed(*findArea(cfg.iNetAreas, "N")));
  EXPECT_TRUE(closed(*cfg.iBadArea));
  EXPECT_TRUE(closed(*cfg.iDupeArea));
  // Closing twice, or a configuration without bad and dupe area, is harmless.
  SystemConfig bare;
  addArea(bare.iEchoAreas, openedArea("A", AreaKind::ECHO));
  closeAllAreas(bare);
  closeAllAreas(bare);
  EXPECT_TRUE(closed(*findArea(bare.iEchoAreas, "A")));
}

}  // namespace
}  // namespace qv
