// The configuration reader: line clean-up, words, numbers, keywords,
// references, includes and every message it prints.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/reader.h"
#include "config/words.h"
#include "configtest.h"
#include "log/log.h"

namespace qv {
namespace {

using test::ConfigTest;

const std::string kHome = "Address 2:240/1\nAka 2:240/2\n";

// text and expected are std::string because many cases are joined from kHome and repeated
// characters. name becomes part of the test's name, so it has to be unique in the table and made
// of letters, digits or underscores, or GoogleTest rejects it.
struct MessageCase {
  const char* name;
  std::string text;
  std::string expected;  // F stands for the file's path
};

// Joins the file fixture with the parameter, so each case runs as a test of its own with a fresh
// directory and its own pass or fail.
class ReaderMessages : public ConfigTest, public ::testing::WithParamInterface<MessageCase> {};

// Compares the whole output, so a missing, additional or reordered message fails the case. An
// empty expected string demands that the text is read without a word.
TEST_P(ReaderMessages, PrintsExactly) {
  SystemConfig cfg;
  EXPECT_EQ(readText(cfg, GetParam().text), GetParam().expected);
}

const MessageCase kMessageCases[] = {
    {"Comments", "; a comment\n   \n\n\t\n;Address x\nAddress 2:240/1 ; not a comment\n", ""},
    {"AddressNotAnAddress", "Address foo\n", "F (Line 1): Invalid aka\n"},
    {"AkaZoneZero", kHome + "Aka 0:1/1\n", "F (Line 3): Invalid aka\n"},
    {"AkaWildcard", "Aka 2:*\n", "F (Line 1): Invalid aka\n"},
    {"AkaMissing", "Aka\n", "F (Line 1): Invalid aka\n"},
    {"NodeBad", "Node 2:240/x -l5\n", "F (Line 1): Invalid address '2:240/x' \n"},
    {"NodeZoneZero", "Node 240/5\n", "F (Line 1): Invalid address '240/5' \n"},
    {"PasswordBad", "Password 2:* secret\n", "F (Line 1): Invalid address '2:*' \n"},
    {"RouteBadLink", "Route c 2:250/x 2:*\n", "F (Line 1): Invalid address '2:250/x' \n"},
    {"AvailListBad", "AvailList nowhere /x/list\n", "F (Line 1): Invalid address 'nowhere' \n"},
    {"RouteBadEntry", "Route c 2:240/5 2:* x 1:1/1 2:3:4\n",
     "F (Line 1): Invalid route-entry: 'x'\nF (Line 1): Invalid route-entry: '2:3:4'\n"},
    {"MatchBadAka", kHome + "MATCH foo 2:*\n", "F (Line 3): Invalid aka 'foo'\n"},
    {"MatchZoneZero", kHome + "MATCH 240/1 2:*\n", "F (Line 3): Invalid aka '240/1'\n"},
    {"MatchNotOwn", kHome + "MATCH 2:240/9 2:* bad\n", "F (Line 3): Not a system address '2:240/9'\n"},
    {"MatchBadPattern", kHome + "MATCH 2:240/1 2:* bad 1:2:3\n",
     "F (Line 3): Invalid match 'bad'\nF (Line 3): Invalid match '1:2:3'\n"},
    {"BadAreaTwice", kHome + "BADAREA BAD /b\nBADAREA BAD2 /b2\n", "F (Line 4): BADAREA already defined\n"},
    {"DupeAreaTwice", kHome + "DUPEAREA D /d\nDUPEAREA D2 /d2 -create\n", "F (Line 4): DUPEAREA already defined\n"},
    {"NewAreaModeBad", "NewAreaMode NTFS\n", "F (Line 1): Invalid NewAreaMode 'NTFS' - using 'FAT'\n"},
    {"NewAreaModeSwitchWord", "NewAreaMode -lr\n", "F (Line 1): Invalid NewAreaMode '-lr' - using 'FAT'\n"},
    {"Unsupported",
     "LOGFILE x\nKillBlank\norigin x\nsecure\nduplicates 5\nDupeCheck\nKillDupes\nTrack\nRemap\nStatistics\n",
     "F (Line 1): Unknown Keyword 'LOGFILE'\nF (Line 2): Unknown Keyword 'KillBlank'\n"
     "F (Line 3): Unknown Keyword 'origin'\nF (Line 4): Unknown Keyword 'secure'\n"
     "F (Line 5): Unknown Keyword 'duplicates'\nF (Line 6): Unknown Keyword 'DupeCheck'\n"
     "F (Line 7): Unknown Keyword 'KillDupes'\nF (Line 8): Unknown Keyword 'Track'\n"
     "F (Line 9): Unknown Keyword 'Remap'\nF (Line 10): Unknown Keyword 'Statistics'\n"},
    {"BlockWordsOutside", "OS2 ADD zip\nADD zip\nEXTRACT x\nVIEW x\nIDENT 0,50\nExtension zip\nEnd\n",
     "F (Line 1): Unknown Keyword 'OS2'\nF (Line 2): Unknown Keyword 'ADD'\nF (Line 3): Unknown Keyword 'EXTRACT'\n"
     "F (Line 4): Unknown Keyword 'VIEW'\nF (Line 5): Unknown Keyword 'IDENT'\n"
     "F (Line 6): Unknown Keyword 'Extension'\nF (Line 7): Unknown Keyword 'End'\n"},
    {"KeywordIsWholeWord", "Addresses 2:240/1\nNodes 2:240/5\n",
     "F (Line 1): Unknown Keyword 'Addresses'\nF (Line 2): Unknown Keyword 'Nodes'\n"},
    {"ArchiverUnknownLine", "ARCHIVER ZIP\n  Frobnicate now\nOS2 Jump\nAddress 2:1/1\nEnd\nBogus\n",
     "Unknown Keyword 'Frobnicate'\nUnknown Keyword 'Jump'\nUnknown Keyword 'Address'\n"
     "F (Line 6): Unknown Keyword 'Bogus'\n"},
    {"PasswordTwice", "Password 2:240/5 one\nPassword 2:240/5 two\n",
     "F (Line 2): check passwords for node 2:240/5\n"},
    {"PwdSwitchThenPassword", "Node 2:240/5 -pwd:one\nPassword 2:240/5 two\n",
     "F (Line 2): check passwords for node 2:240/5\n"},
    {"PwdSwitchTwice", "Node 2:240/5 -pwd:one\nNode 2:240/5 -pwd:two\n",
     "F (Line 2): check passwords for node 2:240/5\n"},
    {"PasswordAfterAlnkpwd", "Node 2:240/5 -alnkpwd:robot\nPassword 2:240/5 two\n", ""},
    {"LinkSwitches", kHome + "Node 2:240/5 -lr5 -lw5 -$ -+2:1/1 -x2:1/1 -!2:1/1 HPFS 100 -d'x' -pfoo -p2:9/9 -p2:240/2\n",
     "F (Line 3): Invalid switch: '-lr5'\nF (Line 3): Invalid switch: '-lw5'\nF (Line 3): Invalid switch: '-$'\n"
     "F (Line 3): Invalid switch: '-+2:1/1'\nF (Line 3): Invalid switch: '-x2:1/1'\n"
     "F (Line 3): Invalid switch: '-!2:1/1'\nF (Line 3): Invalid switch: 'HPFS'\n"
     "F (Line 3): Invalid switch: '100'\nF (Line 3): Invalid switch: '-dx'\n"
     "F (Line 3): Invalid address: '-pfoo'\nF (Line 3): Not a system address: '-p2:9/9'\n"},
    {"AreaSwitches",
     kHome + "ECHOAREA A /a 240/5 -create -insec -pwd:x -alnkpwd:y -kp -kq HPFS FAT CHKSUM -pfoo -p2:9/9 "
             "-x240/5 -+foo -!2:* 2:* garbage -p2:240/2 -x.5\n",
     "F (Line 3): Invalid address: '240/5'\n"
     "F (Line 3): Invalid switch: '-create'\nF (Line 3): Invalid switch: '-insec'\n"
     "F (Line 3): Invalid switch: '-pwd:x'\nF (Line 3): Invalid switch: '-alnkpwd:y'\n"
     "F (Line 3): Invalid switch: '-kp'\nF (Line 3): Invalid switch: '-kq'\n"
     "F (Line 3): Invalid switch: 'HPFS'\nF (Line 3): Invalid switch: 'FAT'\n"
     "F (Line 3): Invalid switch: 'CHKSUM'\nF (Line 3): Invalid Origin: '-pfoo'\n"
     "F (Line 3): Not a system address: '-p2:9/9'\nF (Line 3): Invalid address: '-x240/5'\n"
     "F (Line 3): Invalid address: '-+foo'\nF (Line 3): Invalid address: '-!2:*'\n"
     "F (Line 3): Invalid address: '2:*'\n"
     "F (Line 3): Invalid switch: 'garbage'\n"},
    {"AreaPathTooLong", kHome + "ECHOAREA LONG /" + std::string(255, 'p') + " 2:240/5\nECHOAREA OK /" +
                            std::string(254, 'p') + "\n",
     "F (Line 3): path too long\n"},
    {"AvailListPathTooLong", "AvailList 2:240/5 /" + std::string(255, 'a') + "\n", "F (Line 1): path too long\n"},
    {"LineNumbersAfterArchiver", "ARCHIVER ZIP\nADD zip %a %f\n\nEnd\nBogus\n", "F (Line 5): Unknown Keyword 'Bogus'\n"},
    {"ArchiverToEndOfFile", "ARCHIVER ZIP\nADD zip\nBogus\n", "Unknown Keyword 'Bogus'\n"},
    // A line is read whole, however many buffers it takes, up to 1 MB.
    {"LongLineReadWhole", ";" + std::string(31997, 'x') + "Bogus word\nAlso\n", "F (Line 2): Unknown Keyword 'Also'\n"},
    {"LongLineExactFit", ";" + std::string(31996, 'x') + "\nAlso\n", "F (Line 2): Unknown Keyword 'Also'\n"},
    {"NewlineBeyondBuffer", ";" + std::string(31997, 'x') + "\nAlso\n", "F (Line 2): Unknown Keyword 'Also'\n"},
    {"LineOfOneMegabyte", "Bogus" + std::string((1 << 20) - 5, 'x') + "\nAlso\n",
     "F (Line 1): Unknown Keyword 'Bogus" + std::string((1 << 20) - 5, 'x') + "'\nF (Line 2): Unknown Keyword 'Also'\n"},
    {"LineTooLong", "Bogus" + std::string(1 << 20, 'x') + "\nAlso\r\nAddress x\n",
     "F (Line 1): line too long\nF (Line 2): Unknown Keyword 'Also'\nF (Line 3): Invalid aka\n"},
    {"LineTooLongAtTheEnd", "Also\n;" + std::string(3 << 20, 'x'), "F (Line 1): Unknown Keyword 'Also'\nF (Line 2): line too long\n"},
    {"LineTooLongInAnArchiverBlock", "ARCHIVER ZIP\nADD " + std::string(1 << 20, 'x') + "\nEnd\nBogus\n",
     "F (Line 2): line too long\nF (Line 4): Unknown Keyword 'Bogus'\n"},
    // A lone CR ends a line as LF and CR LF do.
    {"LineEnds", "One\rTwo\r\nThree\nFour\r\rSix\n\rEight", 
     "F (Line 1): Unknown Keyword 'One'\nF (Line 2): Unknown Keyword 'Two'\nF (Line 3): Unknown Keyword 'Three'\n"
     "F (Line 4): Unknown Keyword 'Four'\nF (Line 6): Unknown Keyword 'Six'\nF (Line 8): Unknown Keyword 'Eight'\n"},
    {"ByteOrderMark", "\xEF\xBB\xBFNode 2:240/x\n\xEF\xBB\xBFNode 2:240/y\n",
     "F (Line 1): Invalid address '2:240/x' \nF (Line 2): Unknown Keyword '\xEF\xBB\xBFNode'\n"},
};

// Without the lambda GoogleTest would number the cases; with it a failure shows the case by name,
// as in All/ReaderMessages.PrintsExactly/AkaWildcard.
INSTANTIATE_TEST_SUITE_P(All, ReaderMessages, ::testing::ValuesIn(kMessageCases),
                         [](const ::testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

// The last Address line decides the main address, here 1:1/1, while Address and Aka both add to
// iAkas. 2:240/1 is given twice but listed once, and the list comes out sorted, not in the order
// read.
TEST_F(ConfigTest, OwnAddresses) {
  SystemConfig cfg;
  EXPECT_EQ(readText(cfg, "Address 2:240/1\nAka 2:240/2\nAddress 1:1/1\nAka 2:240/1\naka .7\n"), "");
  EXPECT_EQ(cfg.iMainAddress.toString(), "1:1/1");
  std::string akas;
  for (NetAddrTreeIterator it(cfg.iAkas); it.valid(); it.next()) akas += it.current()->toString() + " ";
  // Address and Aka share one reference: .7 follows 2:240/1.
  EXPECT_EQ(akas, "1:1/1 2:240/1 2:240/1.7 2:240/2 ");
  // An address named only by an Aka line counts as the system's own as well; 2:240/3 appears
  // nowhere and does not.
  EXPECT_TRUE(cfg.isSystemAddress(NetAddr(2, 240, 2, 0)));
  EXPECT_FALSE(cfg.isSystemAddress(NetAddr(2, 240, 3, 0)));
}

// A refused Address line must leave the earlier main address in place and add nothing to iAkas, so
// one entry remains after two bad lines.
TEST_F(ConfigTest, InvalidOwnAddressIsNotUsed) {
  SystemConfig cfg;
  readText(cfg, "Address 2:240/1\nAddress 0:1/1\nAka 2:*\n");
  EXPECT_EQ(cfg.iMainAddress.toString(), "2:240/1");
  EXPECT_EQ(cfg.iAkas.count(), 1u);
}

// Checks the values of an untouched SystemConfig first, then sets nearly all of them with one
// text. Keywords are written in mixed case on purpose, as their case must not matter.
TEST_F(ConfigTest, SettingsAndInitialValues) {
  SystemConfig cfg;
  // These settings start as not set, which differs from set but empty; they may be dereferenced
  // only after a keyword has filled them.
  EXPECT_FALSE(cfg.iInbound || cfg.iSecInbound || cfg.iOutbound || cfg.iDefaultPacker || cfg.iEchoToss ||
               cfg.iWorkDir);
  EXPECT_EQ(cfg.iAreasCfg, "areas.cfg");
  EXPECT_EQ(cfg.iNewAreaMode, NewAreaMode::kFat);
  EXPECT_EQ(cfg.iMainAddress.toString(), "0:0/0");
  // The text has to be read silently although it holds odd input: slashes at the end of a path, a
  // unit after a number, a negative size, a second word after a name, and a DOS line whose content
  // is ignored.
  EXPECT_EQ(readText(cfg,
                     "NETFILE /in\nsecinbound /sec\noutbound /var/spool/outb//\nDefaultpacker zip\n"
                     "EchoToss /e.log\nWorkDir /w\nAreasCfg /my/areas.cfg\nNewAreaPath /new\n"
                     "NewAreaMode chksum\nMaxPktSize 250 KB\nMaxArcSize -5\nsquishcache\noutboundcache\n"
                     "areacache\nCleanUpFlo\nLinkOnTheFly\nName Joe Sysop\nname Other\nDOS anything at all\n"),
            "");
  EXPECT_EQ(*cfg.iInbound, "/in");
  EXPECT_EQ(*cfg.iSecInbound, "/sec");
  // Both slashes at the end are removed, not just one.
  EXPECT_EQ(*cfg.iOutbound, "/var/spool/outb");
  EXPECT_EQ(*cfg.iDefaultPacker, "zip");
  EXPECT_EQ(*cfg.iEchoToss, "/e.log");
  EXPECT_EQ(*cfg.iWorkDir, "/w");
  EXPECT_EQ(cfg.iAreasCfg, "/my/areas.cfg");
  EXPECT_EQ(cfg.iNewAreaPath, "/new");
  EXPECT_EQ(cfg.iNewAreaMode, NewAreaMode::kChksum);
  // Reading stops at the end of the digits, so the KB behind them changes nothing: the value is
  // 250 and is not multiplied.
  EXPECT_EQ(cfg.iMaxPktSize, 250);
  EXPECT_EQ(cfg.iMaxArcSize, -5);
  EXPECT_EQ(cfg.iSquishCache, 1u);
  EXPECT_EQ(cfg.iOutboundCache, 1u);
  EXPECT_EQ(cfg.iAreaCache, 1u);
  EXPECT_EQ(cfg.iCleanUpFlo, 1);
  EXPECT_EQ(cfg.iLinkOnTheFly, 1);
  std::string names;
  for (TextListIterator it(cfg.iNames); it.valid(); it.next()) names += it.current()->iText + "|";
  // Name takes one word, so Sysop is dropped, and a second Name line adds to the list where other
  // settings would be replaced.
  EXPECT_EQ(names, "Joe|Other|");
}

// inbound and netfile write the same field, so the later line wins whichever keyword it uses. The
// second half covers a keyword without a value, which still sets its field.
TEST_F(ConfigTest, InboundKeywordsShareOneSetting) {
  SystemConfig cfg;
  readText(cfg, "inbound /a\nnetfile /b\n");
  EXPECT_EQ(*cfg.iInbound, "/b");
  SystemConfig empty;
  readText(empty, "outbound\n");
  ASSERT_TRUE(empty.iOutbound);  // set, though empty
  EXPECT_EQ(*empty.iOutbound, "");
}

// Accepts 0 to 1000 with both ends included. 1001 and -1 are refused with a message, and the
// initial 10 stays in force.
TEST_F(ConfigTest, PacketPauseIsAWaitOfUpToASecond) {
  struct Case {
    const char* text;
    uint32_t pause;
    const char* says;
  } cases[] = {
      {"", 10, ""},
      {"PacketPause 0\n", 0, ""},
      {"packetpause 250\n", 250, ""},
      {"PacketPause 1000\n", 1000, ""},
      {"PacketPause 1001\n", 10, "F (Line 1): Invalid PacketPause '1001' - using 10\n"},
      {"PacketPause -1\n", 10, "F (Line 1): Invalid PacketPause '-1' - using 10\n"},
  };
  for (const Case& c : cases) {
    SystemConfig cfg;
    EXPECT_EQ(readText(cfg, c.text), c.says) << c.text;
    EXPECT_EQ(cfg.iPacketPause, c.pause) << c.text;
  }
}

// Zero is a valid setting here, so a missing or unreadable number must not turn into 0 as it does
// for MaxPktSize. An empty value, -5 and two are each refused, and the initial 120 stays.
TEST_F(ConfigTest, BusyFlagLimitIsMinutesAndZeroIsNever) {
  struct Case {
    const char* text;
    uint32_t minutes;
    const char* says;
  } cases[] = {
      {"", 120, ""},
      {"BusyFlagLimit 0\n", 0, ""},
      {"busyflaglimit 30\n", 30, ""},
      {"BusyFlagLimit\n", 120, "F (Line 1): Invalid BusyFlagLimit '' - using 120\n"},
      {"BusyFlagLimit -5\n", 120, "F (Line 1): Invalid BusyFlagLimit '-5' - using 120\n"},
      {"BusyFlagLimit two\n", 120, "F (Line 1): Invalid BusyFlagLimit 'two' - using 120\n"},
  };
  for (const Case& c : cases) {
    SystemConfig cfg;
    EXPECT_EQ(readText(cfg, c.text), c.says) << c.text;
    EXPECT_EQ(cfg.iBusyFlagLimit, c.minutes) << c.text;
  }
}

// Off unless set; a value out of range keeps the earlier one. The words of
// other tossers stay unknown (above).
TEST_F(ConfigTest, DupeHistoryTakesZeroToTenMillion) {
  // The upper end is included: 10000000 is taken and 10000001 is not. The message names the value
  // that stays in force, so after DupeHistory 5000 it says 5000 and not the initial 0. A later 0
  // is accepted and switches an earlier setting off again.
  struct Case {
    const char* text;
    uint32_t count;
    const char* says;
  } cases[] = {
      {"", 0, ""},
      {"DupeHistory 200000\n", 200000, ""},
      {"dupehistory 10000000\n", 10000000, ""},
      {"DupeHistory 5000\nDupeHistory 0\n", 0, ""},
      {"DupeHistory 5000\nDupeHistory 10000001\n", 5000,
       "F (Line 2): Invalid DupeHistory '10000001' - using 5000\n"},
      {"DupeHistory -1\n", 0, "F (Line 1): Invalid DupeHistory '-1' - using 0\n"},
      {"DupeHistory many\n", 0, "F (Line 1): Invalid DupeHistory 'many' - using 0\n"},
      {"DupeHistory\n", 0, "F (Line 1): Invalid DupeHistory '' - using 0\n"},
  };
  for (const Case& c : cases) {
    SystemConfig cfg;
    EXPECT_EQ(readText(cfg, c.text), c.says) << c.text;
    EXPECT_EQ(cfg.iDupeHistory, c.count) << c.text;
  }
}

// Case does not matter, and hpfs386 is a second word for the HPFS mode. The last row shows that a
// bad word keeps the mode set before it and does not fall back to FAT.
TEST_F(ConfigTest, NewAreaModeWords) {
  struct {
    const char* text;
    NewAreaMode mode;
  } cases[] = {{"NewAreaMode HPFS\n", NewAreaMode::kHpfs},
               {"NewAreaMode hpfs386\n", NewAreaMode::kHpfs},
               {"NewAreaMode Fat\n", NewAreaMode::kFat},
               {"NewAreaMode CHKSUM\n", NewAreaMode::kChksum},
               {"NewAreaMode HPFS\nNewAreaMode bad\n", NewAreaMode::kHpfs}};
  for (const auto& c : cases) {
    SystemConfig cfg;
    readText(cfg, c.text);
    EXPECT_EQ(cfg.iNewAreaMode, c.mode) << c.text;
  }
}

// Numbers wrap modulo 2^32 and are then seen as signed: 4294967297 is 2^32 + 1 and gives 1, while
// 2147483648 is 2^31 and gives INT32_MIN. The twenty nines exceed even 64 bits and still leave the
// remainder 1661992959. Text without leading digits reads as 0, and digits followed by letters
// count up to the first letter.
TEST_F(ConfigTest, NumbersNeverOverflow) {
  struct {
    const char* text;
    int32_t pkt;
  } cases[] = {{"MaxPktSize 4294967297\n", 1},  {"MaxPktSize 99999999999999999999\n", static_cast<int32_t>(1661992959u)},
               {"MaxPktSize -12\n", -12},        {"MaxPktSize +12abc\n", 12},
               {"MaxPktSize abc\n", 0},          {"MaxPktSize\n", 0},
               {"MaxPktSize 2147483648\n", INT32_MIN}};
  for (const auto& c : cases) {
    SystemConfig cfg;
    readText(cfg, c.text);
    EXPECT_EQ(cfg.iMaxPktSize, c.pkt) << c.text;
  }
  // Called directly, because a configuration line is split into words before its number is read.
  // Leading blanks and tabs are skipped and one sign is taken; in --5 the second minus is no
  // digit, so the result is 0.
  EXPECT_EQ(readNumber("  \t-0"), 0u);
  EXPECT_EQ(readNumber("--5"), 0u);
}

// The keyword changes the log level in use while the file is being read, not just the field in
// cfg, so later lines are already read under the new level.
TEST_F(ConfigTest, LogLevelIsAppliedAtOnce) {
  SystemConfig cfg;
  readText(cfg, "loglevel 1\n");
  EXPECT_EQ(cfg.iLogLevel, 1);
  EXPECT_EQ(logLevel(), 1);
  // The level lives outside cfg and outlasts this test, so it is raised again for the tests that
  // run after it in the same process.
  setLogLevel(9);
}

// Cleaning replaces byte for byte, so the length stays the same. Tab, CR, 0x01, 0xff and NUL each
// become a blank, and double quotes become single ones, which lets the word splitter deal with one
// kind of quote. Bytes from 0x80 to 0xfe must come through unchanged, as UTF-8 text is made of
// them.
TEST(Words, CleanUpKeepsHighBytes) {
  std::string line = "a\tb\r\x01\xff\"q\" \x80\xfe\xc3\xa9";
  // The NUL is added on its own because a std::string made from a literal would end at it, and the
  // z behind it would be lost.
  line.push_back('\0');
  line += "z";
  cleanLine(line);
  EXPECT_EQ(line, std::string("a b   'q' \x80\xfe\xc3\xa9 z"));
}

// A quote may open in the middle of a word and joins what it encloses to the text around it, so
// pre'fix mid'dle is one word. Without a closing quote the word runs to the end of the line.
TEST(Words, Splitting) {
  struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"  one two  three ", {"one", "two", "three"}},
      {"'a path' x", {"a path", "x"}},
      {"pre'fix mid'dle end", {"prefix middle", "end"}},
      {"''  x", {"", "x"}},
      {"'unterminated rest of line", {"unterminated rest of line"}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    // rest is only a view of the literal; takeWord moves its start forward, and that is what ends
    // the loop below.
    std::string_view rest(c.line);
    std::vector<std::string> got;
    // The same string is used for every word, so takeWord has to replace its content and not
    // append to it. Its return value alone tells whether a word was found, because '' yields a
    // word that is empty.
    std::string w;
    while (takeWord(rest, &w)) got.push_back(w);
    EXPECT_EQ(got, c.words) << c.line;
  }
}

// Checks that UTF-8 bytes neither split a tag or path nor get altered, while 0xff acts as a blank
// between two words.
TEST_F(ConfigTest, BytesAboveAsciiArePartOfWords) {
  SystemConfig cfg;
  std::string path = "/m\xc3\xbcll/\xe2\x82\xac";
  // The literal is split behind \xff because a hex escape takes in all hex digits that follow, and
  // the 2 of the address would become part of it. Since 0xff turns into a blank, noise is refused
  // alone and 2:240/5 is still taken as a link.
  EXPECT_EQ(readText(cfg, "Address 2:240/1\nECHOAREA T\xc3\x84G " + path + "\tnoise\xff" + "2:240/5\n"),
            "F (Line 2): Invalid switch: 'noise'\n");
  Area* a = findArea(cfg.iEchoAreas, "T\xc3\x84G");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->iPath, path);
  EXPECT_TRUE(isLinked(*a, NetAddr(2, 240, 5, 0)));
}

// Double and single quotes both hold a tag or path with blanks together, and the words after the
// quoted part are still read as switches and links. The tag is found again whatever its case.
TEST_F(ConfigTest, QuotedPathWithSpaces) {
  SystemConfig cfg;
  EXPECT_EQ(readText(cfg, "Address 2:240/1\nECHOAREA \"MY TAG\" \"/base/with space/x\" -$ 2:240/5\n"
                          "NETAREA NETMAIL '/net mail'\n"),
            "");
  Area* a = findArea(cfg.iEchoAreas, "my tag");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->iPath, "/base/with space/x");
  EXPECT_EQ(a->iBaseType, BaseType::kSquish);
  ASSERT_NE(findArea(cfg.iNetAreas, "netmail"), nullptr);
  EXPECT_EQ(findArea(cfg.iNetAreas, "netmail")->iPath, "/net mail");
}

// echo is a second word for ECHOAREA, so both lines define the same tag, differing only in case,
// and one area remains. Areas without -p take the main address, 2:240/1. The bad and dupe areas
// are single settings, while the other kinds are kept in lists.
TEST_F(ConfigTest, AreaKindsAndLists) {
  SystemConfig cfg;
  readText(cfg, kHome +
                    "ECHOAREA Echo1 /e1\necho echo1 /other\nNETAREA NETMAIL /n\nLOCALAREA LOC /l\n"
                    "BADAREA BAD /b\nDUPEAREA DUPES /d\n");
  ASSERT_EQ(cfg.iEchoAreas.count(), 1u);
  Area* e = findArea(cfg.iEchoAreas, "ECHO1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->iTag, "Echo1");  // the first definition wins
  EXPECT_EQ(e->iPath, "/e1");
  EXPECT_EQ(e->iKind, AreaKind::ECHO);
  EXPECT_EQ(e->iBaseType, BaseType::kMsg);
  EXPECT_EQ(e->iAka.toString(), "2:240/1");
  EXPECT_EQ(findArea(cfg.iNetAreas, "netmail")->iKind, AreaKind::NET);
  EXPECT_EQ(findArea(cfg.iLocalAreas, "loc")->iKind, AreaKind::LOCAL);
  // Has to stop the test if either area is missing, since the lines after it dereference both.
  ASSERT_TRUE(cfg.iBadArea && cfg.iDupeArea);
  EXPECT_EQ(cfg.iBadArea->iKind, AreaKind::BAD);
  EXPECT_EQ(cfg.iBadArea->iTag, "BAD");
  EXPECT_EQ(cfg.iDupeArea->iKind, AreaKind::DUPE);
}

// Only the stored tag is cut. A search with all 90 characters has to find the area too, or a long
// tag could not be looked up the way it was written.
TEST_F(ConfigTest, TagsAreCutTo79) {
  SystemConfig cfg;
  std::string tag(90, 'T');
  readText(cfg, kHome + "ECHOAREA " + tag + " /x\n");
  Area* a = findArea(cfg.iEchoAreas, tag);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->iTag, std::string(79, 'T'));
  EXPECT_EQ(findArea(cfg.iEchoAreas, std::string(79, 't')), a);
}

// Switches work from left to right and the later one wins: -lr3 -lw7 -l2 -lw9 sets 3, then 7, then
// 2 for both levels, then 9 for writing, leaving 2 and 9. Levels hold 16 bits, so 70000 becomes
// 70000 - 65536 = 4464. A group is one byte in upper case, so a two-byte letter leaves its first
// byte. The forms -$d, -$M and -$s set limits without changing the base type to Squish.
TEST_F(ConfigTest, AreaSwitchValues) {
  struct {
    const char* words;
    uint16_t read, write;
    char group;
    BaseType type;
    uint16_t days, max, skip;
  } cases[] = {
      {"-LR5", 5, 0, 0, BaseType::kMsg, 0, 0, 0},
      {"-l5", 5, 5, 0, BaseType::kMsg, 0, 0, 0},
      {"-lx", 0, 0, 0, BaseType::kMsg, 0, 0, 0},
      {"-lr3 -lw7 -l2 -lw9", 2, 9, 0, BaseType::kMsg, 0, 0, 0},
      {"-l70000", 4464, 4464, 0, BaseType::kMsg, 0, 0, 0},
      {"-gb", 0, 0, 'B', BaseType::kMsg, 0, 0, 0},
      {"-G\xc3\xa4", 0, 0, '\xc3', BaseType::kMsg, 0, 0, 0},
      {"-$", 0, 0, 0, BaseType::kSquish, 0, 0, 0},
      {"-$q", 0, 0, 0, BaseType::kSquish, 0, 0, 0},
      {"-$d30 -$M100 -$s5", 0, 0, 0, BaseType::kMsg, 30, 100, 5},
  };
  for (const auto& c : cases) {
    SystemConfig cfg;
    EXPECT_EQ(readText(cfg, kHome + "ECHOAREA A /a " + c.words + "\n"), "") << c.words;
    Area* a = findArea(cfg.iEchoAreas, "A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->iReadLevel, c.read) << c.words;
    EXPECT_EQ(a->iWriteLevel, c.write) << c.words;
    EXPECT_EQ(a->iGroup, c.group) << c.words;
    EXPECT_EQ(a->iBaseType, c.type) << c.words;
    EXPECT_EQ(a->iRetentionDays, c.days) << c.words;
    EXPECT_EQ(a->iMaxMessages, c.max) << c.words;
    EXPECT_EQ(a->iSkipMessages, c.skip) << c.words;
  }
}

// Every address is followed by a blank, the last one too, which is why the expected strings end in
// one. The order is that of the sorted set, not of the configuration line.
std::string setText(const NetAddrTree& set) {
  std::string s;
  for (NetAddrTreeIterator it(set); it.valid(); it.next()) s += it.current()->toString() + " ";
  return s;
}

// Short addresses are completed from a reference that moves along the line. In area A, 101 becomes
// 2:240/101 and .1 then 2:240/101.1. After -p2:240/2, -x.5 gives 2:240/2.5, -+7 gives 2:240/7 and
// -!250/3 gives 2:250/3, yet .9 still becomes 2:240/2.9, because these three do not move the
// reference. After -p1:5/5, -x.1 gives 1:5/5.1 and 3 gives 1:5/3.
TEST_F(ConfigTest, AreaLineReferences) {
  SystemConfig cfg;
  EXPECT_EQ(readText(cfg, kHome + "Aka 1:5/5\n"
                                  "ECHOAREA A /a 2:240/100 101 .1 -p2:240/2 -x.5 -+7 -!250/3 .9 -p1:5/5 -x.1 3\n"
                                  "ECHOAREA B /b -p2:240/2 2:241/1 -x.5\n"),
            "");
  Area* a = findArea(cfg.iEchoAreas, "A");
  ASSERT_NE(a, nullptr);
  // With two -p switches on a line the last one names the area's own address.
  EXPECT_EQ(a->iAka.toString(), "1:5/5");
  // Plain links and -p complete each other.
  EXPECT_EQ(setText(a->iLinks), "1:5/3 2:240/2.9 2:240/100 2:240/101 2:240/101.1 ");
  // -+, -x, -! start afresh from the last accepted -p.
  EXPECT_EQ(setText(a->iReadOnlyLinks), "1:5/5.1 2:240/2.5 ");
  EXPECT_EQ(setText(a->iPlusList), "2:240/7 ");
  EXPECT_EQ(setText(a->iBangList), "2:250/3 ");
  // Completed from the link 2:241/1, the -x.5 would have become 2:241/1.5.
  Area* b = findArea(cfg.iEchoAreas, "B");
  ASSERT_NE(b, nullptr);
  // Not from the link before it.
  EXPECT_EQ(setText(b->iReadOnlyLinks), "2:240/2.5 ");
}

// The quoted text belongs to the -d word, so the address inside it is no link, while the same
// address behind it is one.
TEST_F(ConfigTest, AreaDescriptionSwitch) {
  SystemConfig cfg;
  EXPECT_EQ(readText(cfg, kHome + "ECHOAREA A /a -d\"Auto created by 2:240/5\" 2:240/5\n"), "");
  Area* a = findArea(cfg.iEchoAreas, "A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->iDescription, "Auto created by 2:240/5");
  EXPECT_TRUE(isLinked(*a, NetAddr(2, 240, 5, 0)));
  // A second configuration is needed because the first definition of a tag wins, and area A would
  // keep its earlier description.
  SystemConfig cut;
  readText(cut, kHome + "ECHOAREA A /a -d" + std::string(100, 'd') + "\n");
  EXPECT_EQ(findArea(cut.iEchoAreas, "A")->iDescription, std::string(79, 'd'));
}

// A refused word costs only itself: the link between bad and -create is still taken, and the area
// is still defined.
TEST_F(ConfigTest, AreaWithBadWordsIsStillAdded) {
  SystemConfig cfg;
  EXPECT_NE(readText(cfg, kHome + "ECHOAREA A /a bad 2:240/5 -create\n"), "");
  Area* a = findArea(cfg.iEchoAreas, "A");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(isLinked(*a, NetAddr(2, 240, 5, 0)));
  // A path too long defines nothing.
  SystemConfig longPath;
  // The slash and 300 characters are well past the 255 a path may have. Unlike a bad switch, this
  // drops the whole line, because an area without its full path would be of no use.
  readText(longPath, kHome + "ECHOAREA L /" + std::string(300, 'x') + "\n");
  EXPECT_EQ(longPath.iEchoAreas.count(), 0u);
}

// An area read before any Address line would send as 0:0/0 and be written
// back with a -p that the next run refuses; it takes the main address.
TEST_F(ConfigTest, AreaBeforeTheAddressLineTakesTheMainAddress) {
  // AreasCfg names a file that is never created in the test's directory, so the initial areas.cfg
  // does not come into play. A missing file is silent, which keeps the captured output empty.
  std::string main = put("main.cfg",
                         "ECHOAREA EARLY /e 2:240/5\nNETAREA NET /n\nAddress 2:240/1\nECHOAREA LATE /l\n"
                         "Address 2:240/2\nAreasCfg " + path("none.cfg") + "\n");
  SystemConfig cfg;
  ::testing::internal::CaptureStdout();
  // Goes through loadConfiguration and not just readConfigFile, as the main address is known for
  // certain only when everything has been read.
  loadConfiguration(cfg, main);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // EARLY gets 2:240/2 from the last Address line and not 2:240/1 from the first one after it, so
  // the gap is filled at the end and not when an address first appears.
  EXPECT_EQ(findArea(cfg.iEchoAreas, "EARLY")->iAka, NetAddr(2, 240, 2, 0));
  EXPECT_EQ(findArea(cfg.iNetAreas, "NET")->iAka, NetAddr(2, 240, 2, 0));
  EXPECT_EQ(findArea(cfg.iEchoAreas, "LATE")->iAka, NetAddr(2, 240, 1, 0));  // the main address of its time
}

// Password, Node, Route and AvailList each create a link when it is not there yet and otherwise
// add to the existing one, so their order in the file is free. The nodes used are 2:250/1,
// 2:250/1.5, 2:250/7, 2:250/8 and 2:250/9.
TEST_F(ConfigTest, LinksFromEveryKeyword) {
  SystemConfig cfg;
  EXPECT_EQ(readText(cfg, kHome +
                              "Password 2:250/1 SECRET\n"
                              "Node 2:250/1 -l10 -gAB -create -kq -p2:240/2\n"
                              "Node 1.5 -insec\n"
                              "Route n 2:250/7 2:251/* 252/* 2:*\n"
                              "Route c 8 3:*\n"
                              "AvailList 2:250/9 /lists/uplink.na\n"
                              "Password 2:250/1.5 " +
                              std::string(40, 'p') + "\n"),
            "");
  ASSERT_EQ(cfg.iLinks.count(), 5u);
  Node* n = findNode(cfg.iLinks, NetAddr(2, 250, 1, 0));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->iPacketPassword, "SECRET");
  // The Node line has no password switch, so the word from the Password line serves for both.
  EXPECT_EQ(n->iAreaFixPassword, "SECRET");
  EXPECT_EQ(n->iLevel, 10);
  EXPECT_EQ(n->iGroups, "AB");
  EXPECT_TRUE(n->iMayCreateAreas);
  EXPECT_TRUE(n->iDeleteRequests);
  EXPECT_FALSE(n->iKeepResponses);
  EXPECT_TRUE(n->iPacketPasswordCheck);
  EXPECT_EQ(n->iOwnAddress.toString(), "2:240/2");

  // Node keeps its own reference: 1.5 after 2:250/1.
  Node* point = findNode(cfg.iLinks, NetAddr(2, 250, 1, 5));
  ASSERT_NE(point, nullptr);
  EXPECT_FALSE(point->iPacketPasswordCheck);
  // Of the 40 characters given, 31 are kept, and the cut is made without a message.
  EXPECT_EQ(point->iPacketPassword, std::string(31, 'p'));

  Node* r = findNode(cfg.iLinks, NetAddr(2, 250, 7, 0));
  ASSERT_NE(r, nullptr);
  // The letter is not stored as written: n is kept as F, while c and h appear as capitals.
  EXPECT_EQ(r->iRouteFlavour, 'F');
  EXPECT_TRUE(r->iPacketPasswordCheck);
  // Each pattern is completed from the one before: 252/* is zone 2.
  EXPECT_EQ(setText(r->iRouteEntries), "2:251/* 2:252/* 2:* ");
  Node* r8 = findNode(cfg.iLinks, NetAddr(2, 250, 8, 0));
  ASSERT_NE(r8, nullptr);
  EXPECT_EQ(r8->iRouteFlavour, 'C');
  EXPECT_EQ(findNode(cfg.iLinks, NetAddr(2, 250, 9, 0))->iAvailList, "/lists/uplink.na");
}

// Both reads fill the same cfg, and the second finds the node already there. A Node line without
// -insec has to switch the password check on again, or an earlier exception would stay in force.
TEST_F(ConfigTest, InsecureOnlyOnTheLatestNodeLine) {
  SystemConfig cfg;
  readText(cfg, "Node 2:240/5 -insec\n");
  EXPECT_FALSE(findNode(cfg.iLinks, NetAddr(2, 240, 5, 0))->iPacketPasswordCheck);
  readText(cfg, "Node 2:240/5 -l3\n");
  EXPECT_TRUE(findNode(cfg.iLinks, NetAddr(2, 240, 5, 0))->iPacketPasswordCheck);
}

// The rows follow from three rules. Password always sets the packet password and fills the AreaFix
// one only when it is empty; -pwd: always sets the AreaFix password and fills the packet one only
// when it is empty; -alnkpwd: sets just the AreaFix password. So -pwd:A followed by -pwd:B leaves
// A for packets and B for AreaFix.
TEST_F(ConfigTest, PasswordSharing) {
  struct {
    const char* text;
    const char* packet;
    const char* areafix;
  } cases[] = {
      {"Password 2:240/5 A\nNode 2:240/5 -l1\n", "A", "A"},
      {"Node 2:240/5 -pwd:A\n", "A", "A"},
      {"Node 2:240/5 -pwd:A\nPassword 2:240/5 B\n", "B", "A"},
      {"Node 2:240/5 -pwd:A\nNode 2:240/5 -pwd:B\n", "A", "B"},
      {"Node 2:240/5 -alnkpwd:R\nPassword 2:240/5 B\n", "B", "R"},
      {"Node 2:240/5\nPassword 2:240/5 B\n", "B", "B"},
      {"Node 2:240/5 -pwd:A -alnkpwd:R\n", "A", "R"},
  };
  for (const auto& c : cases) {
    SystemConfig cfg;
    readText(cfg, c.text);
    ASSERT_EQ(cfg.iLinks.count(), 1u) << c.text;
    Node* n = findNode(cfg.iLinks, NetAddr(2, 240, 5, 0));
    EXPECT_EQ(n->iPacketPassword, c.packet) << c.text;
    EXPECT_EQ(n->iAreaFixPassword, c.areafix) << c.text;
  }
}

// A link is created as soon as its own address is valid, even with no pattern or only bad ones
// behind it. The third line has a bad link address, so it defines nothing and its valid pattern is
// dropped too, leaving two links.
TEST_F(ConfigTest, RouteWithoutPatternsAndWithBadOnes) {
  SystemConfig cfg;
  readText(cfg, "Route h 2:240/5\nRoute c 2:240/6 junk\nRoute c bad 2:*\n");
  EXPECT_EQ(cfg.iLinks.count(), 2u);
  EXPECT_EQ(findNode(cfg.iLinks, NetAddr(2, 240, 5, 0))->iRouteFlavour, 'H');
  EXPECT_EQ(findNode(cfg.iLinks, NetAddr(2, 240, 6, 0))->iRouteEntries.count(), 0u);
}

// Rules stay in the order read and are not sorted, as 2:240/2 comes out before 2:240/1. A rule
// without patterns is accepted, and a pattern given twice is kept once.
TEST_F(ConfigTest, MatchRules) {
  SystemConfig cfg;
  EXPECT_EQ(readText(cfg, kHome + "MATCH 2:240/2\nMATCH 2:240/1 2:* 250/* 2:* 1:1/1\n"), "");
  ASSERT_EQ(cfg.iMatches.count(), 2u);
  MatchListIterator it(cfg.iMatches);
  EXPECT_EQ(it.current()->iAka.toString(), "2:240/2");
  EXPECT_EQ(it.current()->iPatterns.count(), 0u);
  it.next();
  EXPECT_EQ(it.current()->iAka.toString(), "2:240/1");
  // Each pattern stands alone: 250/* is zone 0.
  EXPECT_EQ(setText(it.current()->iPatterns), "0:250/* 1:1/1 2:* ");
}

// Covers both spellings of a command, with and without OS2, a DOS line that is passed over, and a
// second block for a name already defined, which is read to its End but changes nothing.
TEST_F(ConfigTest, ArchiverBlocks) {
  SystemConfig cfg;
  std::string hex70(70, 'a');
  // 70 hex digits stand for 35 bytes. Four different bytes at the front and 0xaa behind them let
  // the checks below see both the order of the bytes and the place of the cut.
  hex70.replace(0, 8, "504b0304");
  EXPECT_EQ(readText(cfg,
                     "ARCHIVER ZIP\n"
                     "  Extension ZIP\n"
                     "  OS2 EXTRACT unzip -o %a ; a comment\n"
                     "  EXTRACT  unzip -oj \"%a\"  \n"
                     "  DOS EXTRACT pkunzip %a\n"
                     "  OS2 ADD zip -9 %a %f\n"
                     "  VIEW unzip -l %a\n"
                     "  IDENT 2," + hex70 + "\n"
                     "End\n"
                     "ARCHIVER arj\n"
                     "  IDENT 0\n"
                     "  IDENT 5,6\n"
                     "end\n"
                     "archiver zip\n"
                     "  ADD second\n"
                     "End\n"),
            "");
  ASSERT_EQ(cfg.iArchivers.count(), 2u);
  ArchiverDef* zip = findArchiver(cfg.iArchivers, "Zip");
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->iName, "ZIP");
  EXPECT_EQ(zip->iExtension, "ZIP");
  // The later EXTRACT has replaced the one with OS2. The command is the rest of the line as it
  // stands, so the blanks before and after it are kept, with double quotes already turned into
  // single ones.
  EXPECT_EQ(zip->iExtract, "  unzip -oj '%a'  ");
  // Still the command of the first ZIP block; the word second from the later block was not taken.
  EXPECT_EQ(zip->iAdd, " zip -9 %a %f");
  EXPECT_EQ(zip->iView, " unzip -l %a");
  EXPECT_EQ(zip->iIdentOffset, 2);
  // Of the 35 bytes given, the first 32 are kept, so index 31 is the last one filled.
  EXPECT_EQ(zip->iIdentLength, 32);
  EXPECT_EQ(zip->iIdent[0], 0x50);
  EXPECT_EQ(zip->iIdent[3], 0x04);
  EXPECT_EQ(zip->iIdent[31], 0xaa);
  ArchiverDef* arj = findArchiver(cfg.iArchivers, "ARJ");
  ASSERT_NE(arj, nullptr);
  // A trailing odd digit is dropped.
  EXPECT_EQ(arj->iIdentOffset, 5);
  EXPECT_EQ(arj->iIdentLength, 0);
}

// include, routing and compress all read another file in place, and each file has its own
// reference for short addresses. Back in main.cfg, 101 is completed from 2:250/100 and not from
// the 2:260/1 read last in links.cfg.
TEST_F(ConfigTest, IncludesKeepTheirOwnReferences) {
  SystemConfig cfg;
  put("links.cfg", "Node 5\nNode 2:260/1\n");
  put("route.cfg", "Route c 2:270/1 2:*\n");
  std::string main = put("main.cfg",
                         "Node 2:250/100\ninclude " + path("links.cfg") + "\nNode 101\nrouting " + path("route.cfg") +
                             "\ncompress " + path("missing.cfg") + "\nNode 102\n");
  std::string out = readCaptured(cfg, main);
  // The included file starts from 0:0/0.0; missing files are silent.
  EXPECT_EQ(out, path("links.cfg") + " (Line 1): Invalid address '5' \n");
  EXPECT_NE(findNode(cfg.iLinks, NetAddr(2, 250, 101, 0)), nullptr);
  EXPECT_NE(findNode(cfg.iLinks, NetAddr(2, 250, 102, 0)), nullptr);
  EXPECT_NE(findNode(cfg.iLinks, NetAddr(2, 260, 1, 0)), nullptr);
  EXPECT_NE(findNode(cfg.iLinks, NetAddr(2, 270, 1, 0)), nullptr);
  EXPECT_EQ(cfg.iLinks.count(), 5u);
}

// a.cfg is named once more as dir/./a.cfg, so a loop has to be recognized by the file itself and
// not by the spelling of its path. Only the include line is skipped: Aka 2:1/3 below it is still
// read, which makes three addresses.
TEST_F(ConfigTest, IncludeLoopsAreSkipped) {
  SystemConfig cfg;
  put("a.cfg", "Aka 2:1/1\ninclude " + path("b.cfg") + "\n");
  put("b.cfg", "Aka 2:1/2\n\ninclude " + dir() + "/./a.cfg\ninclude " + path("b.cfg") + "\nAka 2:1/3\n");
  std::string out = readCaptured(cfg, path("a.cfg"));
  EXPECT_EQ(out, path("b.cfg") + " (Line 3): include loop '" + dir() + "/./a.cfg' skipped\n" + path("b.cfg") +
                     " (Line 4): include loop '" + path("b.cfg") + "' skipped\n");
  EXPECT_EQ(cfg.iAkas.count(), 3u);
  // The same file may be read again once it is no longer being read.
  put("c.cfg", "include " + path("d.cfg") + "\ninclude " + path("d.cfg") + "\n");
  put("d.cfg", "Name x\n");
  EXPECT_EQ(readCaptured(cfg, path("c.cfg")), "");
  // Names are not checked for duplicates, so two entries prove that d.cfg was read both times.
  EXPECT_EQ(cfg.iNames.count(), 2u);
}

TEST_F(ConfigTest, IncludesNestAtMost64Deep) {
  // f0 includes f1, which includes f2, ... up to f70.
  // Appended: at -O3 GCC 12 warns falsely (-Wrestrict) on "f" + string.
  auto name = [](int k) { return std::string("f").append(std::to_string(k)).append(".cfg"); };
  // File k adds the address 2:1/(k+1), so the addresses found afterwards tell which files were
  // read. f70 includes an f71 that does not exist, but reading has to end long before it.
  for (int k = 0; k <= 70; ++k)
    put(name(k), std::string("Aka 2:1/").append(std::to_string(k + 1)).append("\ninclude ") + path(name(k + 1)) + "\n");
  SystemConfig cfg;
  std::string out = readCaptured(cfg, path("f0.cfg"));
  EXPECT_EQ(out, path("f64.cfg") + " (Line 2): include nested too deep, '" + path("f65.cfg") + "' skipped\n");
  EXPECT_EQ(cfg.iAkas.count(), 65u);  // f0 and 64 levels below it
  // 2:1/65 comes from f64, the deepest file allowed, and 2:1/66 would come from f65, so the two
  // checks hold the limit from both sides.
  EXPECT_NE(cfg.iAkas.find(NetAddr(2, 1, 65, 0)), nullptr);
  EXPECT_EQ(cfg.iAkas.find(NetAddr(2, 1, 66, 0)), nullptr);
}

// What is no regular file is never read: a FIFO would block the run for
// ever, /dev/zero would fill the memory.
TEST_F(ConfigTest, IncludeOfSomethingElseThanAFileIsSkipped) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(Env::host().makeDir(path("dir")));
  // The target is relative and resolves inside the test's directory. The link is there to show
  // that the kind of file is judged behind a symbolic link, not by the link itself.
  ASSERT_EQ(symlink("fifo", path("to-fifo").c_str()), 0);
  const std::string names[] = {path("fifo"), path("dir"), path("to-fifo"), "/dev/zero", "/dev/null"};
  std::string text = "Address 2:240/1\n";
  std::string want;
  int line = 2;
  for (const std::string& n : names) {
    text += "include " + n + "\n";
    want += "F (Line " + std::to_string(line++) + "): '" + n + "' is not a regular file, skipped\n";
  }
  text += "include " + path("missing") + "\nAka 2:240/2\n";  // a missing one stays silent
  SystemConfig cfg;
  EXPECT_EQ(readText(cfg, text), want);
  // The Aka on the last line has been read as well, so none of the skipped includes ended the
  // reading of the file around them.
  EXPECT_EQ(cfg.iAkas.count(), 2u);
}

// The false result is the only sign that the file was not there; a caller that needs the file has
// to check it, as nothing is printed.
TEST_F(ConfigTest, MissingFileIsSilent) {
  SystemConfig cfg;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(readConfigFile(cfg, path("nothing.cfg")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace qv
