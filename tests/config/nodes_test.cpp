// Links: the record's defaults and limits, the list ordered by address, its
// lookups, and the access check of a link to an area.
#include <gtest/gtest.h>

#include <string>

#include "addr/netaddr.h"
#include "config/areas.h"
#include "config/nodes.h"

namespace qv {
namespace {

// Checks the link record and its address-ordered list in memory, without reading a configuration.
// Links are created through findOrCreateNode, found again by exact address, and tested against an
// area's group and levels by areaAccess. The defaults come first, since the later cases change
// only the fields they need.
TEST(Nodes, Defaults) {
  Node n(NetAddr(2, 250, 1, 0));
  EXPECT_EQ(n.get_id(), kIdNode);
  EXPECT_EQ(n.iAddress.toString(), "2:250/1");
  EXPECT_EQ(n.iAreaFixPassword, "");
  EXPECT_EQ(n.iPacketPassword, "");
  EXPECT_EQ(n.iOwnAddress.iZone, 0);
  EXPECT_EQ(n.iLevel, 0);
  EXPECT_TRUE(n.iPacketPasswordCheck);
  EXPECT_FALSE(n.iExtendedBundleNames || n.iMayCreateAreas || n.iKeepResponses || n.iDeleteRequests);
  EXPECT_EQ(n.iRouteFlavour, 'F');
  EXPECT_EQ(n.iPacketSizeLimit, 0);
  EXPECT_EQ(n.iArchiveSizeLimit, 0);
  EXPECT_EQ(n.iRouteEntries.count(), 0u);
}

TEST(Nodes, TextsAreCutToTheirLimits) {
  Node n(NetAddr(2, 250, 1, 0));
  n.setPacketPassword(std::string(40, 'p'));
  // One character over the limit is already enough for a cut: 32 become 31.
  n.setAreaFixPassword(std::string(32, 'a'));
  n.setGroups(std::string(50, 'G'));
  EXPECT_EQ(n.iPacketPassword, std::string(31, 'p'));
  EXPECT_EQ(n.iAreaFixPassword, std::string(31, 'a'));
  EXPECT_EQ(n.iGroups, std::string(31, 'G'));
  EXPECT_TRUE(n.setAvailList(std::string(255, 'f')));
  // Unlike the setters above, this one refuses a text that is too long instead of cutting it, and
  // the earlier value of 255 characters stays.
  EXPECT_FALSE(n.setAvailList(std::string(256, 'g')));
  EXPECT_EQ(n.iAvailList, std::string(255, 'f'));
}

TEST(Nodes, ListOrderAndLookups) {
  NodeList links;
  bool created = false;
  findOrCreateNode(links, NetAddr(2, 250, 1, 5), &created);
  EXPECT_TRUE(created);
  Node& boss = findOrCreateNode(links, NetAddr(2, 250, 1, 0), &created);
  EXPECT_TRUE(created);
  boss.iLevel = 7;
  findOrCreateNode(links, NetAddr(1, 999, 9, 0));
  findOrCreateNode(links, NetAddr(2, 250, NetAddr::kWildcard, 0));
  Node& again = findOrCreateNode(links, NetAddr(2, 250, 1, 0), &created);
  EXPECT_FALSE(created);
  // The same object must come back, not an equal copy, so a reference such as boss has to survive
  // the insertions made in between.
  EXPECT_EQ(&again, &boss);
  EXPECT_EQ(links.count(), 4u);

  std::string order;
  for (NodeListIterator it(links); it.valid(); it.next()) order += it.current()->iAddress.toString() + " ";
  // Ordered by zone, net, node and point, whatever the order of creation: the node stands before
  // its point 5, and the wildcard comes after node 1.
  EXPECT_EQ(order, "1:999/9 2:250/1 2:250/1.5 2:250/* ");

  // Exact in all four parts: a point finds only its own link, a pattern only
  // the identical pattern.
  EXPECT_EQ(findNode(links, NetAddr(2, 250, 1, 5))->iAddress.iPoint, 5);
  EXPECT_EQ(findNode(links, NetAddr(2, 250, 1, 0))->iLevel, 7);
  EXPECT_EQ(findNode(links, NetAddr(2, 250, 1, 6)), nullptr);
  EXPECT_EQ(findNode(links, NetAddr(2, 250, 2, 0)), nullptr);
  EXPECT_NE(findNode(links, NetAddr(2, 250, NetAddr::kWildcard, 0)), nullptr);
}

TEST(Nodes, AreaAccess) {
  struct {
    const char* name;
    uint16_t level;
    const char* groups;
    char group;
    uint16_t read, write;
    int access;
  } cases[] = {
      {"open area", 0, "", 0, 0, 0, kAccessRead | kAccessWrite},
      {"read bit only", 5, "", 0, 3, 7, kAccessRead},
      {"write bit only", 5, "", 0, 7, 3, kAccessWrite},
      {"below both", 2, "", 0, 3, 3, 0},
      {"exactly the levels", 3, "", 0, 3, 3, kAccessRead | kAccessWrite},
      {"group A of AB", 0, "AB", 'A', 0, 0, kAccessRead | kAccessWrite},
      {"group B of AB", 0, "AB", 'B', 0, 0, kAccessRead | kAccessWrite},
      {"group C not in AB", 99, "AB", 'C', 0, 0, 0},
      {"lower-case groups", 0, "ab", 'A', 0, 0, 0},
      {"no group with groups", 0, "ab", 0, 0, 0, kAccessRead | kAccessWrite},
      {"group but levels too high", 1, "A", 'A', 2, 1, kAccessWrite},
  };
  for (const auto& c : cases) {
    Node n(NetAddr(2, 250, 1, 0));
    n.iLevel = c.level;
    n.setGroups(c.groups);
    Area a("T");
    a.iGroup = c.group;
    a.iReadLevel = c.read;
    a.iWriteLevel = c.write;
    EXPECT_EQ(n.areaAccess(&a), c.access) << c.name;
  }
  // A null area grants nothing and is not dereferenced.
  EXPECT_EQ(Node(NetAddr(2, 250, 1, 0)).areaAccess(nullptr), 0);
}

TEST(NodesDeathTest, ComparingWithAnotherKindIsFatal) {
  Node n(NetAddr(2, 250, 1, 0));
  NetAddr a(2, 250, 1, 0);
  // EXPECT_DEATH runs the comparison in a child process, so the abort does not end the test run.
  // The brackets are escaped because the text is a regular expression.
  EXPECT_DEATH(n.isEqual(a), "iId == obj.get_id\\(\\).*nodes");
  EXPECT_DEATH(n.isGreater(a), "iId == obj.get_id\\(\\).*nodes");
}

}  // namespace
}  // namespace qv
