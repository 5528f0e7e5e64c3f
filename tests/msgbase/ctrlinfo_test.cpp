#include "msgbase/ctrlinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

using namespace std::string_literals;

struct SplitCase {
  std::string raw, control, body;
};

class SplitControl : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitControl, SplitsLeadingBlock) {
  std::string control = "junk", body = "junk";
  splitControlInfo(GetParam().raw, &control, &body);
  EXPECT_EQ(control, GetParam().control);
  EXPECT_EQ(body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    All, SplitControl,
    testing::Values(
        SplitCase{"AREA:TEST.ECHO\r\1MSGID: 2:240/5 1\r\1PID: X\rHello\r",
                  "\1AREA:TEST.ECHO\1MSGID: 2:240/5 1\1PID: X", "Hello\r"},
        // Empty lines between control lines vanish, those after the last stay;
        // a control line after the body stays in it.
        SplitCase{"\1MSGID: 2:240/5 1\r\r\1PID: X\r\rHello\r\1Via here\r", "\1MSGID: 2:240/5 1\1PID: X",
                  "\rHello\r\1Via here\r"},
        SplitCase{"\r\n\1A: 1\r\nBody\r", "\1A: 1", "Body\r"},
        SplitCase{"\1A: 1\n\rBody", "\1A: 1", "Body"},
        SplitCase{"\r\rPlain body\r", "", "\r\rPlain body\r"},
        SplitCase{"SEEN-BY: 240/1\r\1PATH: 240/1\r", "", "SEEN-BY: 240/1\r\1PATH: 240/1\r"},
        // Only control lines; the text ends at a NUL.
        SplitCase{"\1A: 1\r\1B: 2"s, "\1A: 1\1B: 2", ""},
        SplitCase{"\1A: 1\rBody\0\1hidden\r"s, "\1A: 1", "Body"},
        SplitCase{"", "", ""},
        // "AREA:" with nothing after it is still the area line.
        SplitCase{"AREA:\rText\r", "\1AREA:", "Text\r"},
        // Lower case is an ordinary line.
        SplitCase{"area:X\rText\r", "", "area:X\rText\r"}));

TEST(PacketControl, AreaLineWithoutSohEveryOtherLineWithSohAndCr) {
  EXPECT_EQ(toPacketControl("\1AREA:TEST.ECHO\1MSGID: 2:240/5 1\1PID: X"),
            "AREA:TEST.ECHO\r\1MSGID: 2:240/5 1\r\1PID: X\r");
  EXPECT_EQ(toPacketControl(""), "");
  EXPECT_EQ(toPacketControl("\1INTL 2:241/1 2:240/5"), "\1INTL 2:241/1 2:240/5\r");
}

TEST(PacketControl, SplitOfPacketFormGivesTheSameControl) {
  std::string control = "\1AREA:A.B\1MSGID: 2:240/5 1\1REPLY: 2:240/6 2\1PID: X";
  std::string c, b;
  splitControlInfo(toPacketControl(control) + "Body\r", &c, &b);
  EXPECT_EQ(c, control);
  EXPECT_EQ(b, "Body\r");
}

TEST(FindControlLine, FindsNamedLine) {
  const std::string control = "\1AREA:FOO\1MSGID: 2:240/5 abc\1REPLY: x";
  std::string line = "junk";
  EXPECT_TRUE(findControlLine(control, "MSGID:", &line));
  EXPECT_EQ(line, "MSGID: 2:240/5 abc");
  EXPECT_TRUE(findControlLine(control, "REPLY:", &line));
  EXPECT_EQ(line, "REPLY: x");
  EXPECT_TRUE(findControlLine(control, "AREA:", &line));
  EXPECT_EQ(line, "AREA:FOO");
  EXPECT_FALSE(findControlLine(control, "PID:", &line));
  EXPECT_EQ(line, "");
  // Only at a line's start; a CR ends the line too (packet form).
  EXPECT_FALSE(findControlLine("\1X MSGID: 1", "MSGID:", &line));
  EXPECT_TRUE(findControlLine("\1MSGID: 1\rrest", "MSGID:", &line));
  EXPECT_EQ(line, "MSGID: 1");
  EXPECT_FALSE(findControlLine("", "MSGID:", &line));
}

TEST(RemoveControlLine, RemovesEveryNamedLine) {
  struct {
    std::string control, name, want;
  } cases[] = {
      {"\1MSGID: a\1PID: b\1MSGID: c\1TID: d", "MSGID:", "\1PID: b\1TID: d"},
      {"\1AREA:FOO\1MSGID: a", "AREA:", "\1MSGID: a"},
      {"\1AREA:FOO", "AREA:", ""},
      {"\1MSGID: a", "AREA:", "\1MSGID: a"},
      {"", "AREA:", ""},
      {"\1PID: x\1AREA:FOO", "AREA:", "\1PID: x"},
      // What stays closes up in place, over runs of removed lines too.
      {"\1MSGID: a\1MSGID: b\1PID: c\1MSGID: d\1TID: e", "MSGID:", "\1PID: c\1TID: e"},
      {"\1\1PID: x\1AREA:Y", "AREA:", "\1\1PID: x"},
      // Text before the first 0x01 is no line of its own and stays.
      {"AREA:FOO\1AREA:BAR\1PID: x", "AREA:", "AREA:FOO\1PID: x"},
  };
  for (auto& c : cases) {
    std::string control = c.control;
    removeControlLine(&control, c.name);
    EXPECT_EQ(control, c.want) << c.control;
  }
}

TEST(CompleteAddresses, TakesZonesFromMatchingIntlAndPointsFromFmptTopt) {
  struct {
    std::string control;
    RawAddr orig, dest, wantOrig, wantDest;
  } cases[] = {
      {"\1INTL 2:241/1 2:240/5\1FMPT 7\1TOPT 3", {0, 240, 5, 0}, {0, 241, 1, 0}, {2, 240, 5, 7}, {2, 241, 1, 3}},
      // Through a gateway: the INTL line names other nodes; points still set.
      {"\1INTL 2:241/1 2:240/5\1FMPT 7\1TOPT 3", {1, 240, 5, 0}, {1, 999, 1, 0}, {1, 240, 5, 7}, {1, 999, 1, 3}},
      // Zones differ between origin and destination.
      {"\1INTL 1:100/2 2:240/5", {2, 240, 5, 0}, {2, 100, 2, 0}, {2, 240, 5, 0}, {1, 100, 2, 0}},
      // No lines: nothing changes.
      {"\1MSGID: 2:240/5 1", {2, 240, 5, 0}, {2, 241, 1, 0}, {2, 240, 5, 0}, {2, 241, 1, 0}},
      {"", {2, 240, 5, 4}, {2, 241, 1, 5}, {2, 240, 5, 4}, {2, 241, 1, 5}},
      // Spaces between the words do not matter.
      {"\1INTL  2:241/1   2:240/5 \1FMPT  7 ", {0, 240, 5, 0}, {0, 241, 1, 0}, {2, 240, 5, 7}, {2, 241, 1, 0}},
      // Malformed lines are ignored.
      {"\1INTL 2:241/1\1FMPT x\1TOPT 99999", {0, 240, 5, 0}, {0, 241, 1, 0}, {0, 240, 5, 0}, {0, 241, 1, 0}},
      {"\1FMPT 7 8\1TOPT -1\1TOPT", {0, 240, 5, 0}, {0, 241, 1, 0}, {0, 240, 5, 0}, {0, 241, 1, 0}},
      // INTL addresses are full ones: relative forms, a wildcard or zone 0
      // make the line void; a point in them gives no point.
      {"\1INTL 241/1 240/5", {0, 240, 5, 0}, {0, 241, 1, 0}, {0, 240, 5, 0}, {0, 241, 1, 0}},
      {"\1INTL 2:241/1.3 2:240/5.4", {0, 240, 5, 0}, {0, 241, 1, 0}, {2, 240, 5, 0}, {2, 241, 1, 0}},
      {"\1INTL 2:241/1 2:240/*", {0, 240, 5, 0}, {0, 241, 1, 0}, {0, 240, 5, 0}, {0, 241, 1, 0}},
      {"\1INTL 0:241/1 2:240/5", {1, 240, 5, 0}, {1, 241, 1, 0}, {1, 240, 5, 0}, {1, 241, 1, 0}},
      {"\1INTL 2:241/1x 2:240/5", {0, 240, 5, 0}, {0, 241, 1, 0}, {0, 240, 5, 0}, {0, 241, 1, 0}},
  };
  for (auto& c : cases) {
    RawAddr o = c.orig, d = c.dest;
    completeAddresses(c.control, &o, &d);
    EXPECT_EQ(o, c.wantOrig) << c.control;
    EXPECT_EQ(d, c.wantDest) << c.control;
  }
}

// The lines written for what a stored header cannot hold read back, with
// completeAddresses, to the addresses they were written for.
TEST(AddressLines, CarryZonesAndPointsTheHeaderCannotHold) {
  struct {
    RawAddr orig, dest;
    std::string control, want;
  } cases[] = {
      {{2, 240, 5, 0}, {2, 241, 1, 0}, "", ""},
      {{0, 240, 5, 0}, {0, 241, 1, 0}, "", ""},  // zone 0 is the default zone
      {{1, 105, 42, 0}, {2, 240, 5, 0}, "", "\1INTL 2:240/5 1:105/42\r"},
      {{2, 240, 5, 7}, {2, 241, 1, 3}, "\1MSGID: x", "\1" "FMPT 7\r\1TOPT 3\r"},
      {{3, 240, 5, 7}, {2, 241, 1, 0}, "", "\1INTL 2:241/1 3:240/5\r\1" "FMPT 7\r"},
      // A line of the kind already there is not written twice.
      {{1, 105, 42, 7}, {2, 240, 5, 3}, "\1INTL 2:240/5 1:105/42\1TOPT 3", "\1" "FMPT 7\r"},
  };
  for (const auto& c : cases) {
    std::string lines = addressLines(c.orig, c.dest, 2, c.control);
    EXPECT_EQ(lines, c.want) << c.want;
    std::string control, body;
    splitControlInfo(lines + "text", &control, &body);
    RawAddr o{2, c.orig.iNet, c.orig.iNode, 0}, d{2, c.dest.iNet, c.dest.iNode, 0};
    completeAddresses(c.control + control, &o, &d);
    EXPECT_EQ(o, (RawAddr{c.orig.iZone ? c.orig.iZone : uint16_t(2), c.orig.iNet, c.orig.iNode, c.orig.iPoint}));
    EXPECT_EQ(d, (RawAddr{c.dest.iZone ? c.dest.iZone : uint16_t(2), c.dest.iNet, c.dest.iNode, c.dest.iPoint}));
  }
}

}  // namespace
}  // namespace qv
