/*
 * Runs a table of routing cases through findRoute and checks the chosen link, its score and the
 * console lines. The test builds a fresh NodeList from a case's links and entries, captures stdout
 * around the call, then splits the captured text and compares it line by line. The cases settle
 * how a closer match beats a looser one, how ties fall and when the search ends early.
 */
#include "outbound/route.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "config/nodes.h"

namespace qv {
namespace {

struct Link {
  const char* address;
  std::vector<const char*> entries;
};

struct RouteCase {
  const char* name;
  std::vector<Link> links;
  const char* dest;
  const char* via;  // null: no route
  int score;
  // A line is expected for each improvement on the best score so far, so the last one names the
  // winner; an equal score adds none.
  std::vector<const char*> console;  // the "Route Mail to" lines, in order
};

// Patterns are read as the Route line reads them: each against 0:0/0.0.
NetAddr pattern(const char* text) {
  NetAddr a;
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(a.parse(text)) << text;
  return a;
}

const RouteCase kCases[] = {
    {"a closer pattern of a higher link wins",
     {{"2:250/1", {"*"}}, {"2:250/2", {"2:260/*.*"}}},
     "2:260/5",
     "2:250/2",
     3,
     {"Route Mail to 2:260/5 via 2:250/1", "Route Mail to 2:260/5 via 2:250/2"}},
    {"the catch-all takes another zone",
     {{"2:250/1", {"*"}}, {"2:250/2", {"2:260/*.*"}}},
     "1:1/1",
     "2:250/1",
     1,
     {"Route Mail to 1:1/1 via 2:250/1"}},
    {"a node pattern with point 0 does not take a point",
     {{"2:250/1", {"2:260/*"}}},
     "2:260/5.3",
     nullptr,
     0,
     {}},
    {"a node pattern with a wild point takes a point",
     {{"2:250/1", {"2:260/*.*"}}},
     "2:260/5.3",
     "2:250/1",
     3,
     {"Route Mail to 2:260/5.3 via 2:250/1"}},
    {"a zone pattern takes a point",
     {{"2:250/1", {"2:*"}}},
     "2:260/5.3",
     "2:250/1",
     2,
     {"Route Mail to 2:260/5.3 via 2:250/1"}},
    {"a tie goes to the lower link, with one line",
     {{"2:250/2", {"2:*"}}, {"2:250/1", {"2:*"}}},
     "2:260/5",
     "2:250/1",
     2,
     {"Route Mail to 2:260/5 via 2:250/1"}},
    {"an exact entry ends the search",
     {{"2:250/1", {"2:260/5", "2:*"}}, {"2:250/2", {"2:260/5"}}},
     "2:260/5",
     "2:250/1",
     5,
     {"Route Mail to 2:260/5 via 2:250/1"}},
    // Written first, 2:* would give a line of its own before the closer one.
    {"entries are tried in address order within a link",
     {{"2:250/1", {"2:*", "2:260/*.*"}}},
     "2:260/5",
     "2:250/1",
     3,
     {"Route Mail to 2:260/5 via 2:250/1"}},
    {"entries of other nets and zones are passed by, the rest tried in link order",
     {{"2:250/1", {"2:261/*.*", "*"}}, {"2:250/2", {"1:260/*.*", "2:260/*"}}, {"2:250/3", {"2:260/5.*", "2:*"}}},
     "2:260/5.3",
     "2:250/3",
     4,
     {"Route Mail to 2:260/5.3 via 2:250/1", "Route Mail to 2:260/5.3 via 2:250/3"}},
    {"no entry fits",
     {{"2:250/1", {"2:260/*"}}},
     "2:261/5",
     nullptr,
     0,
     {}},
    {"no links at all", {}, "2:261/5", nullptr, 0, {}},
};

// A closing newline yields no empty last line, and empty text yields no lines, which is what a
// case without a route expects.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST(FindRouteTest, ChoosesTheClosestEntryInLinkOrder) {
  for (const RouteCase& c : kCases) {
    SCOPED_TRACE(c.name);
    NodeList links;
    for (const Link& l : c.links) {
      Node& node = findOrCreateNode(links, NetAddr(l.address));
      for (const char* e : l.entries) node.iRouteEntries.insert(std::make_unique<NetAddr>(pattern(e)));
    }
    ::testing::internal::CaptureStdout();
    Route r = findRoute(links, NetAddr(c.dest));
    std::fflush(stdout);
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.iScore, c.score);
    if (c.via) {
      // Ends the whole test on null, since the next line reads through the pointer.
      ASSERT_NE(r.iLink, nullptr);
      EXPECT_EQ(r.iLink->iAddress.toString(), c.via);
    } else {
      EXPECT_EQ(r.iLink, nullptr);
    }
    // Copied into strings so that the comparison is by text, not by pointer.
    std::vector<std::string> want(c.console.begin(), c.console.end());
    EXPECT_EQ(linesOf(console), want);
  }
}

}  // namespace
}  // namespace qv
