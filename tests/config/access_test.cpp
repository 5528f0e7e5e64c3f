// The sender test of tossing: link sets, levels and groups, with its log
// lines.
#include "config/access.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "log/log.h"
#include "platform/env.h"

namespace qv {
namespace {

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-area-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    iDir = tmpl;
    ::testing::internal::CaptureStdout();
    openLog(iDir + "/QUORVEL.LOG");
    ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    closeLog();
    Env::host().removeTree(iDir);
  }
  // The log text written since the last call, without the stamps.
  std::string logged() {
    closeLog();
    std::string s;
    readWholeFile(iDir + "/QUORVEL.LOG", &s);
    Env::host().remove(iDir + "/QUORVEL.LOG");
    ::testing::internal::CaptureStdout();
    openLog(iDir + "/QUORVEL.LOG");
    ::testing::internal::GetCapturedStdout();
    std::string out;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      std::string line = s.substr(pos, nl - pos);
      size_t text = line.find("  ", 1);  // the stamp ends in two spaces
      out += (text == std::string::npos ? line : line.substr(text + 2)) + "\n";
      pos = nl == std::string::npos ? s.size() : nl + 1;
    }
    return out;
  }
  std::string iDir;
};

TEST_F(SenderTest, Cases) {
  struct Case {
    const char* name;
    const char* sender;
    bool readOnly;
    bool node;
    uint16_t nodeLevel;
    const char* groups;
    char group;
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
  logged();
  for (const Case& c : cases) {
    Area a("T");
    addLink(a, NetAddr(2, 240, 5, 0));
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
    EXPECT_EQ(logged(), c.log) << c.name;
  }
}

}  // namespace
}  // namespace qv
