// The area-line writer and its round trip through the reader.
#include "config/arealine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/reader.h"
#include "configtest.h"

namespace qv {
namespace {

using test::ConfigTest;
using test::expectSameArea;

NetAddr addr(const char* text) { return NetAddr(text); }

// The set owns a fresh copy of each address. The order given here does not carry over to the
// written line, where addresses come out sorted.
void addTo(NetAddrTree& set, std::initializer_list<const char*> addrs) {
  for (const char* a : addrs) set.insert(std::make_unique<NetAddr>(addr(a)));
}

// Whatever is not set here keeps the constructor's default, so the plain area T at /p is written
// as ECHOAREA T /p -p2:240/1 and a test shows just what it adds to that.
std::unique_ptr<Area> makeArea(const std::string& tag, const std::string& path, const char* aka = "2:240/1") {
  auto a = std::make_unique<Area>(tag);
  a->iKind = AreaKind::ECHO;
  a->iPath = path;
  a->iBaseType = BaseType::kMsg;
  a->iAka = addr(aka);
  return a;
}

// The links come out sorted, each shortened against the one before it and the first against the
// AKA. From 2:240/1, the link 2:240/100 leaves 100; then comes 101, 101.1 differs in its point
// alone and leaves .1, and 2:241/7 needs its net again.
TEST(AreaLine, LinksRelativeToTheOneBefore) {
  auto a = makeArea("T", "/p");
  addTo(a->iLinks, {"2:241/7", "2:240/101.1", "2:240/100", "2:240/101"});
  EXPECT_EQ(areaLine(*a), "ECHOAREA T /p -p2:240/1 100 101 .1 241/7 \n");
}

// Each case changes a fresh area and expects the whole line, so the order of the switches is
// checked too. The setups are plain function pointers, so their lambdas cannot capture anything.
TEST(AreaLine, Pieces) {
  struct {
    const char* name;
    void (*setup)(Area&);
    const char* line;
  } cases[] = {
      {"levels equal", [](Area& a) { a.iReadLevel = a.iWriteLevel = 3; }, "ECHOAREA T /p -p2:240/1 -l3 \n"},
      {"levels differ",
       [](Area& a) {
         // Levels that differ take a switch each; equal ones, as in the case before, share a
         // single -l.
         a.iReadLevel = 3;
         a.iWriteLevel = 5;
       },
       "ECHOAREA T /p -p2:240/1 -lr3 -lw5 \n"},
      {"write level only", [](Area& a) { a.iWriteLevel = 5; }, "ECHOAREA T /p -p2:240/1 -lw5 \n"},
      {"read level only", [](Area& a) { a.iReadLevel = 5; }, "ECHOAREA T /p -p2:240/1 -lr5 \n"},
      {"max with skip 0", [](Area& a) { a.iMaxMessages = 100; }, "ECHOAREA T /p -$m100 -$s0 -p2:240/1 \n"},
      {"skip without max", [](Area& a) { a.iSkipMessages = 9; }, "ECHOAREA T /p -p2:240/1 \n"},
      {"squish and days",
       [](Area& a) {
         // The bare -$ for a Squish base comes before -$d14, and both come before -p.
         a.iBaseType = BaseType::kSquish;
         a.iRetentionDays = 14;
       },
       "ECHOAREA T /p -$ -$d14 -p2:240/1 \n"},
      {"group", [](Area& a) { a.iGroup = 'c'; }, "ECHOAREA T /p -p2:240/1 -gC \n"},
      {"description", [](Area& a) { a.iDescription = "Auto create"; },
       "ECHOAREA T /p -p2:240/1 -d\"Auto create\" \n"},
      {"quotes in a description", [](Area& a) { a.iDescription = "Joe's \"best\""; },
       "ECHOAREA T /p -p2:240/1 -d\"Joes best\" \n"},
      {"spaces in path", [](Area& a) { a.iPath = "/with space/x"; }, "ECHOAREA T \"/with space/x\" -p2:240/1 \n"},
      {"empty path", [](Area& a) { a.iPath = ""; }, "ECHOAREA T \"\" -p2:240/1 \n"},
      {"net kind", [](Area& a) { a.iKind = AreaKind::NET; }, "NETAREA T /p -p2:240/1 \n"},
      {"local kind", [](Area& a) { a.iKind = AreaKind::LOCAL; }, "LOCALAREA T /p -p2:240/1 \n"},
      {"bad kind", [](Area& a) { a.iKind = AreaKind::BAD; }, "BADAREA T /p -p2:240/1 \n"},
      {"dupe kind", [](Area& a) { a.iKind = AreaKind::DUPE; }, "DUPEAREA T /p -p2:240/1 \n"},
      {"sets against aka",
       [](Area& a) {
         // Entries of these three sets are shortened against the AKA, not against the entry
         // before: after -+1:1/1, 2:240/1.3 is still written as .3.
         addTo(a.iPlusList, {"2:240/1.3", "1:1/1"});
         addTo(a.iReadOnlyLinks, {"2:250/9"});
         addTo(a.iBangList, {"2:240/77"});
         // The links start from the AKA again, so 250/9 keeps its net although -x250/9 has just
         // named it. The next link is shortened against 250/9 and leaves 10.
         addTo(a.iLinks, {"2:250/9", "2:250/10"});
       },
       "ECHOAREA T /p -p2:240/1 -+1:1/1 -+.3 -x250/9 -!77 250/9 10 \n"},
      {"link after an invalid one goes in full",
       [](Area& a) { addTo(a.iLinks, {"0:5/5", "2:240/7", "2:240/8"}); },
       "ECHOAREA T /p -p2:240/1 0:5/5 2:240/7 8 \n"},
  };
  for (const auto& c : cases) {
    auto a = makeArea("T", "/p");
    c.setup(*a);
    EXPECT_EQ(areaLine(*a), c.line) << c.name;
  }
}

// Compares the writer with NetAddr::toRelativeString for 2 zones and 6 values each of net, node
// and point, 432 addresses. The AKA 2:7/7.7 is built from values in those lists, so every mix of
// equal and differing parts comes up, the AKA itself included.
TEST(AreaLine, RelativeFormsAreThoseOfTheAddress) {
  const uint16_t parts[] = {0, 1, 2, 7, 65534, NetAddr::kWildcard};
  for (uint16_t zone : {1, 2}) {
    for (uint16_t net : parts) {
      for (uint16_t node : parts) {
        for (uint16_t point : parts) {
          NetAddr a(zone, net, node, point);
          auto area = makeArea("T", "/p", "2:7/7.7");
          addTo(area->iPlusList, {});
          area->iPlusList.insert(std::make_unique<NetAddr>(a));
          std::string want = "ECHOAREA T /p -p2:7/7.7 -+" + a.toRelativeString(area->iAka) + " \n";
          ASSERT_EQ(areaLine(*area), want) << a.toString();
        }
      }
    }
  }
}

// A null file is no error: there is nothing to write, and the writer reports success.
TEST(AreaLine, NoFileWritesNothing) { EXPECT_TRUE(writeAreaLine(*makeArea("T", "/p"), nullptr)); }

// The AKAs used here, 2:240/1, 2:240/2 and 1:5/5, must be own addresses of the configuration that
// reads the lines back, as the reader refuses a -p with any other address.
std::vector<std::unique_ptr<Area>> roundTripAreas() {
  std::vector<std::unique_ptr<Area>> v;
  v.push_back(makeArea("PLAIN", "/msg/plain"));
  auto full = makeArea("FULL.ECHO", "/sq/full", "2:240/2");
  full->iBaseType = BaseType::kSquish;
  full->iRetentionDays = 30;
  full->iMaxMessages = 500;
  full->iSkipMessages = 0;
  full->iReadLevel = full->iWriteLevel = 4;
  full->iGroup = 'A';
  addTo(full->iPlusList, {"2:240/9", "1:1/1.1"});
  addTo(full->iReadOnlyLinks, {"2:240/2.1", "2:250/3"});
  addTo(full->iBangList, {"3:1/1"});
  // Once sorted, neighbours differ in point, node, net or zone, so the reader has to rebuild full
  // addresses from each kind of shortened form.
  addTo(full->iLinks, {"2:240/100", "2:240/101", "2:240/101.1", "2:241/7", "1:1/1", "1:1/2.3", "3:99/99"});
  v.push_back(std::move(full));
  // The spaces in the tag and the path force quotes in the written line, and the bytes beyond
  // ASCII have to come back unchanged.
  auto spaced = makeArea("SPACE TAG", "/base with spaces/\xc3\xa9t\xc3\xa9", "1:5/5");
  spaced->setDescription("Auto created area, caf\xc3\xa9 talk");
  spaced->iReadLevel = 2;
  spaced->iWriteLevel = 9;
  spaced->iMaxMessages = 10;
  spaced->iSkipMessages = 3;
  addTo(spaced->iLinks, {"1:5/6", "2:240/5"});
  v.push_back(std::move(spaced));
  auto skipOnly = makeArea("SKIPONLY", "/s");
  skipOnly->iSkipMessages = 7;  // not written without a maximum
  skipOnly->iWriteLevel = 5;
  v.push_back(std::move(skipOnly));
  return v;
}

TEST_F(ConfigTest, WrittenLinesReadBackToTheSameAreas) {
  const std::string home = "Address 2:240/1\nAka 2:240/2\nAka 1:5/5\n";
  std::string lines;
  auto areas = roundTripAreas();
  for (auto& a : areas) lines += areaLine(*a);
  SystemConfig cfg;
  EXPECT_EQ(readText(cfg, home + lines), "");
  // The lookups by tag below would miss an area too many; the count shows it.
  ASSERT_EQ(cfg.iEchoAreas.count(), areas.size());
  for (auto& a : areas) expectSameArea(*a, findArea(cfg.iEchoAreas, a->iTag));
}

}  // namespace
}  // namespace qv
