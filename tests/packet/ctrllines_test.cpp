// SEEN-BY, PATH and the control lines of a packed message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet/pktmsg.h"

namespace qv {
namespace {

// Texts come in the set's own order, not the order of adding; an empty set makes first() false and
// the result empty.
std::vector<std::string> seenByTexts(const PackedMessage& m) {
  std::vector<std::string> v;
  SeenBySet::Cursor it(m.seenBy());
  for (bool on = it.first(); on; on = it.next()) v.push_back(it.current()->toString());
  return v;
}

// Unlike the SEEN-BY set, the path keeps the order of adding and its repeats.
std::vector<std::string> pathTexts(const PackedMessage& m) {
  std::vector<std::string> v;
  NetAddrListIterator it(m.pathList());
  for (bool on = it.first(); on; on = it.next()) v.push_back(it.current()->toString());
  return v;
}

using V = std::vector<std::string>;

// A two-part address is held with zone 0, so `240/5` in the body is expected as `0:240/5`; a bare
// `6` takes its net from the address before it.
struct ParseCase {
  const char* name;
  std::string body, wantBody;
  V wantSeenBy, wantPath;
  // Starts with a CR unless the body left over ends in one: `Hello` gives a lone CR, while a body
  // ending in CR with no addresses gives an empty text.
  std::string wantText;  // rebuilt
};

class ParseSeenByPath : public testing::TestWithParam<ParseCase> {};

// Parsing moves the trailing block out of iBody into the two address collections, and the text is
// then rebuilt from them. In Example the CR after the Origin line leaves the body too, and the two
// SEEN-BY lines return as one, `240/5 6 241/1`.
TEST_P(ParseSeenByPath, TakesLinesOutOfBody) {
  const ParseCase& c = GetParam();
  PackedMessage m;
  m.iBody = c.body;
  m.parseSeenByPath();
  EXPECT_EQ(m.iBody, c.wantBody);
  EXPECT_EQ(seenByTexts(m), c.wantSeenBy);
  EXPECT_EQ(pathTexts(m), c.wantPath);
  EXPECT_EQ(m.getSeenByText(), c.wantText);
  EXPECT_EQ(m.getSeenByTextLength(), c.wantText.size());
}

// The lambda at the end turns the case's name into part of the test's name, so names must be
// unique and hold letters, digits or underscores alone.
INSTANTIATE_TEST_SUITE_P(
    All, ParseSeenByPath,
    testing::Values(
        ParseCase{"Example", "Hi\r * Origin: x (2:240/5)\rSEEN-BY: 240/5 6\rSEEN-BY: 241/1\r\1PATH: 240/5\r",
                  "Hi\r * Origin: x (2:240/5)", V{"0:240/5", "0:240/6", "0:241/1"}, V{"0:240/5"},
                  "\rSEEN-BY: 240/5 6 241/1\r\1PATH: 240/5 \r"},
        // Only the last Origin line counts.
        ParseCase{"TwoOrigins", "A\r * Origin: one\rSEEN-BY: 1/1\rB\r * Origin: two\rSEEN-BY: 2/2\r",
                  "A\r * Origin: one\rSEEN-BY: 1/1\rB\r * Origin: two", V{"0:2/2"}, V{},
                  "\rSEEN-BY: 2/2\r"},
        // Other lines after the Origin line are dropped; words that are no
        // address are skipped; a zone or point in a word is kept.
        ParseCase{"Junk", "A\r * Origin: o\rjunk\rSEEN-BY: 240/5 foo 2:241/1.3\r\rPATH: 240/5 7 x\r",
                  "A\r * Origin: o", V{"0:240/5", "2:241/1.3"}, V{"0:240/5", "0:240/7"},
                  "\rSEEN-BY: 240/5 241/1\r\1PATH: 240/5 7 \r"},
        // The Origin line ends the text: nothing after it.
        ParseCase{"OriginLast", "A\r * Origin: o", "A\r * Origin: o", V{}, V{}, "\r"},
        ParseCase{"OriginLastCr", "A\r * Origin: o\r", "A\r * Origin: o", V{}, V{}, "\r"},
        // Without an Origin line: a trailing block still leaves the body.
        ParseCase{"NoOriginBlock", "Hi\rSEEN-BY: 240/5 6\r\1PATH: 240/5\r", "Hi", V{"0:240/5", "0:240/6"},
                  V{"0:240/5"}, "\rSEEN-BY: 240/5 6\r\1PATH: 240/5 \r"},
        ParseCase{"OnlyBlock", "SEEN-BY: 240/1\r\1PATH: 240/1\r", "", V{"0:240/1"}, V{"0:240/1"},
                  "\rSEEN-BY: 240/1\r\1PATH: 240/1 \r"},
        // SEEN-BY lines that are not at the end stay; netmail comes out as it came.
        ParseCase{"NoOriginInner", "Hi\rSEEN-BY: 240/5\rmore\r", "Hi\rSEEN-BY: 240/5\rmore\r", V{}, V{}, ""},
        ParseCase{"Netmail", "Hello\r\1Via 2:240/5 @20260101\r", "Hello\r\1Via 2:240/5 @20260101\r", V{}, V{},
                  ""},
        ParseCase{"NetmailNoCr", "Hello", "Hello", V{}, V{}, "\r"},
        ParseCase{"Empty", "", "", V{}, V{}, "\r"}),
    [](const testing::TestParamInfo<ParseCase>& i) { return i.param.name; });

// addSeenBy drops zone and point, so 1:240/5 counts as a repeat of 2:240/5 and returns false. The
// path refuses an address with a point instead of shortening it, but takes repeats.
TEST(SeenBy, AddingTwoPartForms) {
  PackedMessage m;
  EXPECT_TRUE(m.addSeenBy(NetAddr(2, 240, 6, 1)));
  EXPECT_EQ(seenByTexts(m), V{"0:240/6"});
  EXPECT_FALSE(m.addPath(NetAddr(2, 240, 6, 1)));
  EXPECT_EQ(m.pathList().count(), 0u);
  EXPECT_TRUE(m.addSeenBy(NetAddr(2, 240, 5, 0)));
  EXPECT_FALSE(m.addSeenBy(NetAddr(1, 240, 5, 0)));
  EXPECT_TRUE(m.addPath(NetAddr(2, 240, 5, 0)));
  EXPECT_TRUE(m.addPath(NetAddr(2, 240, 5, 0)));
  EXPECT_EQ(pathTexts(m), (V{"0:240/5", "0:240/5"}));
  m.iBody = "x";
  // Within a net a later address is written as its node alone: 240/5 and 240/6 become `240/5 6`,
  // and the repeated path entry becomes `240/5 5`.
  EXPECT_EQ(m.getSeenByText(), "\rSEEN-BY: 240/5 6\r\1PATH: 240/5 5 \r");
  // A change makes the text stale; it is rebuilt on the next request.
  m.addSeenBy(NetAddr(2, 100, 1, 0));
  EXPECT_EQ(m.getSeenByText(), "\rSEEN-BY: 100/1 240/5 6\r\1PATH: 240/5 5 \r");
  m.addPath(NetAddr(2, 100, 1, 0));
  EXPECT_EQ(m.getSeenByText(), "\rSEEN-BY: 100/1 240/5 6\r\1PATH: 240/5 5 100/1 \r");
  // And when the body changes its last character, the leading CR follows.
  m.iBody = "x\r";
  EXPECT_EQ(m.getSeenByText(), "SEEN-BY: 100/1 240/5 6\r\1PATH: 240/5 5 100/1 \r");
}

TEST(SeenBy, ThirteenAddressesTenOnTheFirstLine) {
  PackedMessage m;
  m.iBody = "x";
  // An address takes six characters with its blank: nine make 54 and the tenth 60, which passes
  // the limit of 55, so the line ends after the tenth and 110/1 starts the next.
  for (int i = 0; i < 13; ++i) m.addSeenBy(NetAddr(2, static_cast<uint16_t>(100 + i), 1, 0));
  std::string want = "\rSEEN-BY:";
  // Appended: at -O3 GCC 12 warns falsely (-Wrestrict) on " " + string.
  for (int i = 0; i < 10; ++i) want.append(" ").append(std::to_string(100 + i)).append("/1");
  want += "\rSEEN-BY: 110/1 111/1 112/1\r";
  EXPECT_EQ(m.getSeenByText(), want);
}

TEST(SeenBy, PathLinesBreakTheSameWay) {
  PackedMessage m;
  m.iBody = "x";
  for (int i = 0; i < 11; ++i) m.addPath(NetAddr(2, static_cast<uint16_t>(100 + i), 1, 0));
  // "NNN/N " is 6 characters: the tenth passes 55.
  std::string want = "\r\1PATH:";
  want += " ";
  for (int i = 0; i < 10; ++i) want += std::to_string(100 + i) + "/1 ";
  want += "\r\1PATH: 110/1 \r";
  EXPECT_EQ(m.getSeenByText(), want);
}

TEST(SeenBy, LongTextIsNeverCut) {
  PackedMessage m;
  m.iBody = "x";
  // With its blank a net of d digits takes d + 3 characters: nets 1 to 2000 add up to 12893 in
  // each list, 25786 in both, well over the 16384 tested below.
  for (int net = 1; net <= 2000; ++net) m.addSeenBy(NetAddr(2, static_cast<uint16_t>(net), 1, 0));
  for (int net = 1; net <= 2000; ++net) m.addPath(NetAddr(2, static_cast<uint16_t>(net), 1, 0));
  const std::string& t = m.getSeenByText();
  EXPECT_GT(t.size(), 4096u * 4);
  // Everything comes back.
  PackedMessage again;
  // The text starts with a CR because the body `x` has none, and that CR closes the Origin line
  // here. After parsing, the body again ends without a CR, so the rebuilt text can match t to the
  // last byte.
  again.iBody = "x\r * Origin: o" + t;
  again.parseSeenByPath();
  EXPECT_EQ(again.seenBy().count(), 2000u);
  EXPECT_EQ(again.pathList().count(), 2000u);
  EXPECT_EQ(again.getSeenByText(), t);
}

// Control lines are held as one text, with \1 before each line and no CR; the packet form adds a
// CR after each and writes the AREA line without its \1.
TEST(ControlLines, AddAreaRemoveAndPacketForm) {
  PackedMessage m;
  EXPECT_EQ(m.getPacketControlText(), "");
  m.addControlLine("");
  EXPECT_EQ(m.controlInfo(), "");
  m.addControlLine("TOPT 3");
  EXPECT_EQ(m.controlInfo(), "\1TOPT 3");
  EXPECT_EQ(m.getPacketControlText(), "\1TOPT 3\r");
  m.addControlLine("MSGID: 2:240/5 1");
  EXPECT_EQ(m.getPacketControlText(), "\1TOPT 3\r\1MSGID: 2:240/5 1\r");
  EXPECT_EQ(m.getPacketControlTextLength(), 26u);
  m.addAreaLine();  // no tag: nothing
  EXPECT_EQ(m.controlInfo(), "\1TOPT 3\1MSGID: 2:240/5 1");
  m.iAreaTag = "TEST.ECHO";
  m.addAreaLine();
  EXPECT_EQ(m.controlInfo(), "\1AREA:TEST.ECHO\1TOPT 3\1MSGID: 2:240/5 1");
  EXPECT_EQ(m.getPacketControlText(), "AREA:TEST.ECHO\r\1TOPT 3\r\1MSGID: 2:240/5 1\r");
  m.removeAreaLine();
  EXPECT_EQ(m.controlInfo(), "\1TOPT 3\1MSGID: 2:240/5 1");
  EXPECT_EQ(m.getPacketControlText(), "\1TOPT 3\r\1MSGID: 2:240/5 1\r");
  PackedMessage e;
  e.iAreaTag = "X";
  e.addAreaLine();
  EXPECT_EQ(e.controlInfo(), "\1AREA:X");
}

TEST(ControlLines, MsgIdReplyAndAreaValues) {
  // One character after the colon is skipped, blank or not: `REPLY:x` gives an empty value and
  // `MSGID:xy` gives `y`. A line with no value still counts as found.
  struct {
    std::string control;
    bool msgIdFound;
    std::string msgId;
    bool replyFound;
    std::string reply;
  } cases[] = {
      {"\1AREA:FOO\1MSGID: 2:240/5 abc\1REPLY: 2:240/6 def", true, "2:240/5 abc", true, "2:240/6 def"},
      {"\1MSGID:", true, "", false, ""},
      {"\1MSGID: ", true, "", false, ""},
      {"\1REPLY:x", false, "", true, ""},
      {"\1REPLY: xy", false, "", true, "xy"},
      {"", false, "", false, ""},
      // The first of each counts; a value ends at the next line or a CR.
      {"\1REPLY: r1\1MSGID: m1\1MSGID: m2\1REPLY: r2", true, "m1", true, "r1"},
      {"\1MSGID: 1:2/3 4\r\1REPLY: 5", true, "1:2/3 4", true, "5"},
      // Only at the start of a line, case kept.
      {"\1PID: MSGID: x\1msgid: y\1 REPLY: z", false, "", false, ""},
      {"MSGID: no line start\1MSGID:xy", true, "y", false, ""},
  };
  for (auto& c : cases) {
    // Filled beforehand, so a search that finds nothing must be seen to clear the value.
    std::string v = "junk";
    EXPECT_EQ(getMsgId(c.control, &v), c.msgIdFound) << c.control;
    EXPECT_EQ(v, c.msgId) << c.control;
    v = "junk";
    EXPECT_EQ(getReplyId(c.control, &v), c.replyFound) << c.control;
    EXPECT_EQ(v, c.reply) << c.control;
    // Both at once find the same.
    const ReplyIds ids = getReplyIds(c.control);
    EXPECT_EQ(ids.iHasMsgId, c.msgIdFound) << c.control;
    EXPECT_EQ(ids.iMsgId, c.msgId) << c.control;
    EXPECT_EQ(ids.iHasReply, c.replyFound) << c.control;
    EXPECT_EQ(ids.iReply, c.reply) << c.control;
  }
  std::string tag;
  // An area tag is cut to 79 characters, and unlike a MSGID value it keeps a blank after the
  // colon.
  EXPECT_TRUE(getAreaTag("\1AREA:" + std::string(100, 'A'), &tag));
  EXPECT_EQ(tag, std::string(79, 'A'));
  EXPECT_TRUE(getAreaTag("\1AREA: SPACED", &tag));
  EXPECT_EQ(tag, " SPACED");
  EXPECT_TRUE(getAreaTag("\1AREA:", &tag));
  EXPECT_EQ(tag, "");
  EXPECT_FALSE(getAreaTag("\1MSGID: 1", &tag));
}

}  // namespace
}  // namespace qv
