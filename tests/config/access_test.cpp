// The sender test of tossing: link sets, levels and groups, with its log
// lines.
#include "config/access.h"

#include <gtest/gtest.h>

#include "common/logsink.h"

namespace qv {
namespace {

// Runs checkSender over a table of cases and compares both its verdict and the exact text it logs.
// Each row gets a fresh area linked to 2:240/5 and 2:240/100.7, and a node list that is empty
// unless the row asks for a node.
TEST(SenderTest, Cases) {
  struct Case {
    const char* name;
    const char* sender;
    bool readOnly;
    // Without a node the row's nodeLevel and groups are not used.
    bool node;
    uint16_t nodeLevel;
    const char* groups;
    char group;
    // With a node, reaching either level is enough: level 10 passes 5/20 and 20/5, while level 1
    // fails 5/5. Without one, a single level above 0 refuses the sender.
    uint16_t readLevel, writeLevel;
    bool accepted;
    const char* log;
  } cases[] = {
      {"not linked", "2:240/9", false, false, 0, "", 0, 0, 0, false, "Sender is not linked.\n"},
      {"point does not admit its boss", "2:240/100", false, false, 0, "", 0, 0, 0, false,
       "Sender is not linked.\n"},
      {"read-only", "2:240/5", true, true, 99, "", 0, 0, 0, false, "Sender is read-only.\n"},
      {"no node, open area", "2:240/5", false, false, 0, "", 0, 0, 0, true, ""},
      {"no node, write level", "2:240/5", false, false, 0, "", 0, 0, 5, false, "Access deny.\n"},
      {"no node, read level", "2:240/5", false, false, 0, "", 0, 1, 0, false, "Access deny.\n"},
      {"no node, group", "2:240/5", false, false, 0, "", 'A', 0, 0, false, "Access deny.\n"},
      {"node with read right only", "2:240/5", false, true, 10, "", 0, 5, 20, true, ""},
      {"node with write right only", "2:240/5", false, true, 10, "", 0, 20, 5, true, ""},
      {"node below both levels", "2:240/5", false, true, 1, "", 0, 5, 5, false, "Access deny.\n"},
      {"node outside the group", "2:240/5", false, true, 0, "BC", 'A', 0, 0, false, "Access deny.\n"},
      {"node in the group", "2:240/5", false, true, 0, "BA", 'A', 0, 0, true, ""},
      {"lower-case groups never match", "2:240/5", false, true, 0, "a", 'A', 0, 0, false, "Access deny.\n"},
      {"linked point", "2:240/100.7", false, false, 0, "", 0, 0, 0, true, ""},
  };
  test::CapturedLog log;
  for (const Case& c : cases) {
    Area a("T");
    addLink(a, NetAddr(2, 240, 5, 0));
    // Only point 7 is linked, so 2:240/100.7 is accepted and its boss 2:240/100 is not.
    addLink(a, NetAddr(2, 240, 100, 7));
    if (c.readOnly) a.iReadOnlyLinks.insert(std::make_unique<NetAddr>(2, 240, 5, 0));
    a.iGroup = c.group;
    a.iReadLevel = c.readLevel;
    a.iWriteLevel = c.writeLevel;
    NodeList links;
    if (c.node) {
      Node& n = findOrCreateNode(links, NetAddr(2, 240, 5, 0));
      n.iLevel = c.nodeLevel;
      n.setGroups(c.groups);
    }
    EXPECT_EQ(checkSender(a, NetAddr(c.sender), links), c.accepted) << c.name;
    // take() also empties the sink, so a line logged for one row cannot leak into the next.
    EXPECT_EQ(log.take(), c.log) << c.name;
  }
}

}  // namespace
}  // namespace qv
