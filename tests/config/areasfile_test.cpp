// The rewrite of the areas file at the end of a run, and the start-up that
// reads it.
#include "config/areasfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/faultenv.h"
#include "common/logsink.h"
#include "config/reader.h"
#include "configtest.h"
#include "log/log.h"

namespace qv {
namespace {

using test::ConfigTest;
using test::expectSameArea;

// The tests go through two steps: loadConfiguration() fills a SystemConfig from main.cfg and
// areas.cfg, then rewriteAreasFile() writes areas.cfg anew from that SystemConfig. What the first
// step met, such as refused lines or a failed read, decides what the second one does, so a rewrite
// needs the same object that was loaded.
class AreasFileTest : public ConfigTest {
 protected:
  void TearDown() override {
    setLogLevel(9);  // a loglevel line applies at once
    ConfigTest::TearDown();
  }
  // Reads a main file (with own addresses) and then the areas file, as a run
  // does. What reading the areas file printed, its path written "F".
  std::string load(SystemConfig& cfg, const std::string& mainText) {
    return withF(loadRaw(cfg, mainText), path("areas.cfg"));
  }
  // The same, every path in the console written from "F", the directory.
  std::string loadCaptured(SystemConfig& cfg, const std::string& mainText) {
    return withF(loadRaw(cfg, mainText), dir());
  }
  // The AreasCfg line is appended straight to the given text, so mainText has to end with a line
  // end. The result of loadConfiguration() is dropped, as some tests load a configuration that is
  // not usable; they look at the console text or at the SystemConfig instead.
  std::string loadRaw(SystemConfig& cfg, const std::string& mainText) {
    std::string main = put("main.cfg", mainText + "AreasCfg " + path("areas.cfg") + "\n");
    ::testing::internal::CaptureStdout();
    loadConfiguration(cfg, main);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
};

// The last line is left open in the middle of its path. The first test below completes it with 260
// more characters, which makes the path too long.
const char* kAreasText =
    "; my areas\n"
    "NETAREA NETMAIL /net\n"
    "ECHOAREA ZED /z 2:240/5\n"
    "ECHOAREA alpha /a -$ 2:240/5 6\n"
    "ECHOAREA BROKEN /" /* refused: path too long */;

TEST_F(AreasFileTest, RewriteKeepsOnlyEchoAreasInTagOrderAndRefusedLines) {
  // Covers each fate of a line: the comment and the NETAREA go, the ECHOAREA lines are sorted by
  // tag without regard to case, and the refused BROKEN line follows them as it stood. Links come
  // out relative to the AKA, so 2:240/5 6 turns into 5 6 behind -p2:240/1.
  std::string areas = std::string(kAreasText) + std::string(260, 'x') + " 2:240/5\n" +
                      "ECHOAREA Middle /m -create 2:240/7\n" + "ECHOAREA FROMMAIN /other\n";
  put("areas.cfg", areas);
  SystemConfig cfg;
  load(cfg, "Address 2:240/1\nECHOAREA FromMain /main 2:240/9\n");
  ASSERT_TRUE(rewriteAreasFile(cfg));
  // The areas file's FROMMAIN wins over the main file's.
  EXPECT_EQ(get("areas.cfg"),
            "ECHOAREA alpha /a -$ -p2:240/1 5 6 \n"
            "ECHOAREA FROMMAIN /other -p2:240/1 \n"
            "ECHOAREA Middle /m -create -p2:240/1 7 \n"
            "ECHOAREA ZED /z -p2:240/1 5 \n"
            "ECHOAREA BROKEN /" +
                std::string(260, 'x') + " 2:240/5\n");
  // A second run reads its own output back to the same file.
  SystemConfig again;
  load(again, "Address 2:240/1\nECHOAREA FromMain /main 2:240/9\n");
  std::string first = get("areas.cfg");
  ASSERT_TRUE(rewriteAreasFile(again));
  EXPECT_EQ(get("areas.cfg"), first);
  // alpha, FROMMAIN, Middle and ZED. BROKEN is carried along as text and is not an area.
  EXPECT_EQ(again.iEchoAreas.count(), 4u);
}

// A run that changed nothing leaves the file itself alone (a rewrite
// would replace it by a new file); one that changed a link writes it anew.
TEST_F(AreasFileTest, AFileThatWouldNotChangeIsNotReplaced) {
  // Exactly the form the writer produces, down to the space before the line end; any other
  // spelling would count as a change.
  put("areas.cfg", "ECHOAREA ZED /z -p2:240/1 5 \n");
  struct stat before {}, after {};
  SystemConfig cfg;
  load(cfg, "Address 2:240/1\n");
  ASSERT_EQ(stat(path("areas.cfg").c_str(), &before), 0);
  ASSERT_TRUE(rewriteAreasFile(cfg));
  ASSERT_EQ(stat(path("areas.cfg").c_str(), &after), 0);
  // The inode tells a file left alone from one replaced by an equal copy, which comparing the text
  // could not.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(get("areas.cfg"), "ECHOAREA ZED /z -p2:240/1 5 \n");

  addLink(*findArea(cfg.iEchoAreas, "ZED"), NetAddr(2, 240, 6, 0));
  ASSERT_TRUE(rewriteAreasFile(cfg));
  ASSERT_EQ(stat(path("areas.cfg").c_str(), &after), 0);
  // The new file is made while the old one still exists, so the two cannot share an inode number.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(get("areas.cfg"), "ECHOAREA ZED /z -p2:240/1 5 6 \n");
}

// The messages without their line numbers, in order: the rewrite sorts the
// lines by tag.
std::string messagesOf(std::string console) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < console.size();) {
    size_t nl = console.find('\n', at);
    std::string line = console.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    size_t number = line.find("(Line ");
    if (number != std::string::npos) line.erase(number, line.find(')', number) + 1 - number);
    lines.push_back(line);
    at = nl == std::string::npos ? console.size() : nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A line with a refused word still defines its area: it is written once, as
// that area's line with the word as it stood, before any -p. There every
// word reads as it did, so each run refuses it again with the same message,
// and a partial address never becomes a link.
TEST_F(AreasFileTest, RefusedWordsStayInTheirAreasLineAcrossRuns) {
  put("areas.cfg",
      "ECHOAREA x1 base/x1 -x240/5 -lw5 -lx\n"                      // 0:240/5: no -p before it
      "ECHOAREA P /p 240/5 2:240/6\n"                                // zone 0 before any full address
      "ECHOAREA Q \"/q\" \"-pwd:a b\" -p2:240/9 -$ 2:240/7\r\n"   // quotes, a link's switch, not our address
      "ECHOAREA U /u 2:240/5 \"open\n"                               // a quote left open
      "ECHOAREA P /second bad\n");                                   // a tag defined before: kept whole
  const std::string main = "Address 2:240/1\n";
  // The place of a refused word matters. Behind -p2:240/1 the word 240/5 would be completed to
  // 2:240/5 and link a system that was refused before; ahead of it there is no zone to borrow, and
  // it is refused again. The second P line defines no area, so it is kept whole at the end.
  const std::string written =
      "ECHOAREA P /p 240/5 -p2:240/1 6 \n"
      "ECHOAREA Q /q \"-pwd:a b\" -p2:240/9 -$ -p2:240/1 7 \n"
      "ECHOAREA U /u \"open\" -p2:240/1 5 \n"
      "ECHOAREA x1 base/x1 -x240/5 -p2:240/1 \n"
      "ECHOAREA P /second bad\n";

  SystemConfig first;
  std::string console = load(first, main);
  EXPECT_EQ(console,
            "F (Line 1): Invalid address: '-x240/5'\n"
            "F (Line 2): Invalid address: '240/5'\n"
            "F (Line 3): Invalid switch: '-pwd:a b'\n"
            "F (Line 3): Not a system address: '-p2:240/9'\n"
            "F (Line 4): Invalid switch: 'open'\n"
            "F (Line 5): Invalid switch: 'bad'\n"
            "F (Line 5): Duplicate area 'P'\n");
  ASSERT_TRUE(rewriteAreasFile(first));
  EXPECT_EQ(get("areas.cfg"), written);

  // The next two runs refuse the same words with the same messages, read the
  // same areas and write the same file.
  for (int run = 2; run <= 3; ++run) {
    // Each run starts from an empty SystemConfig, so what it knows of the refused words comes from
    // the file the run before has written.
    SystemConfig again;
    EXPECT_EQ(messagesOf(load(again, main)), messagesOf(console)) << "run " << run;
    ASSERT_EQ(again.iEchoAreas.count(), first.iEchoAreas.count());
    for (AreaListIterator it(first.iEchoAreas); it.valid(); it.next()) {
      expectSameArea(*it.current(), findArea(again.iEchoAreas, it.current()->iTag));
    }
    ASSERT_TRUE(rewriteAreasFile(again));
    EXPECT_EQ(get("areas.cfg"), written) << "run " << run;
  }
}

// The rewrite replaces the areas file only when it was read whole and as
// text; a file the reader could not make sense of stays as it is.
TEST_F(AreasFileTest, RewriteOnlyWhatWasReadWhole) {
  const std::string mb(1 << 20, 'x');
  // The keyword and its space take 9 characters, so the line is exactly 1048576 bytes long and
  // still accepted. The cases with a semicolon before mb have one byte more and are refused as too
  // long.
  const std::string big = "ECHOAERA " + mb.substr(0, (1 << 20) - 9);  // a kept line of 1 MB
  std::string tooMuch;
  // Each line is short enough by itself; 17 of them together pass the 16 MB allowed for kept
  // lines.
  for (int i = 0; i < 17; ++i) tooMuch += big + "\n";
  struct Case {
    const char* what;
    std::string mainExtra;
    // Texts with NUL bytes are built with an explicit length, as a std::string made from a bare
    // literal would end at the first NUL.
    std::string areas;
    std::string wantAreas;  // "=" for unchanged
    std::string console;    // a piece of the console, F for the directory
    std::string log;        // a level-0 line, "" for none
  } cases[] = {
      {"CR line ends", "", "ECHOAREA A /a 2:240/5\rECHOAREA B /b 2:240/6\r",
       "ECHOAREA A /a -p2:240/1 5 \nECHOAREA B /b -p2:240/1 6 \n", "", ""},
      {"CR LF line ends", "", "ECHOAREA A /a 2:240/5\r\nECHOAREA B /b 2:240/6\r\n",
       "ECHOAREA A /a -p2:240/1 5 \nECHOAREA B /b -p2:240/1 6 \n", "", ""},
      {"byte-order mark", "", "\xEF\xBB\xBF" "ECHOAREA A /a 2:240/5\n", "ECHOAREA A /a -p2:240/1 5 \n", "", ""},
      {"NUL byte", "", std::string("ECHOAREA A /a 2:240/5\n\0\n", 24), "=",
       "Areas file 'F/areas.cfg' is not a text file, not rewritten\n",
       "Areas file 'F/areas.cfg' is not a text file, not rewritten"},
      {"UTF-16", "", std::string("\xFF\xFE" "E\0C\0H\0O\0", 10), "=",
       "Areas file 'F/areas.cfg' is not a text file, not rewritten\n",
       "Areas file 'F/areas.cfg' is not a text file, not rewritten"},
      {"UTF-16 big-endian", "", std::string("\xFE\xFF\0E\0C\0H\0O", 10), "=",
       "Areas file 'F/areas.cfg' is not a text file, not rewritten\n",
       "Areas file 'F/areas.cfg' is not a text file, not rewritten"},
      {"unknown keyword kept", "", "ECHOAERA TYPO /t 2:240/5\nECHOAREA A /a 2:240/5\nNode 2:240/x\n",
       "ECHOAREA A /a -p2:240/1 5 \nECHOAERA TYPO /t 2:240/5\nNode 2:240/x\n", "", ""},
      {"comments and understood keywords dropped", "", "; note\nNETAREA N /n\nBADAREA B /b\nECHOAREA A /a\n",
       "ECHOAREA A /a -p2:240/1 \n", "", ""},
      {"duplicate tag in the areas file", "", "ECHOAREA A /a 2:240/5\nECHOAREA a /a2 2:240/6 7\n",
       "ECHOAREA A /a -p2:240/1 5 \nECHOAREA a /a2 2:240/6 7\n",
       "F/areas.cfg (Line 2): Duplicate area 'a'\n", ""},
      {"duplicate tag in the main file", "ECHOAREA M /m 2:240/5\nECHOAREA m /m2\n", "",
       "ECHOAREA M /m -p2:240/1 5 \n", "F/main.cfg (Line 3): Duplicate area 'm'\n", ""},
      {"areas file wins over the main file", "ECHOAREA M /m 2:240/5\n", "ECHOAREA m /m 2:240/5 7\n",
       "ECHOAREA m /m -p2:240/1 5 7 \n",
       "F/main.cfg (Line 2): Area 'M' is kept in the areas file, this line is not used\n", ""},
      {"a refused line of the areas file leaves the main file's", "ECHOAREA M /m 2:240/5\n",
       "ECHOAREA M /" + std::string(300, 'p') + "\n",
       "ECHOAREA M /m -p2:240/1 5 \nECHOAREA M /" + std::string(300, 'p') + "\n", "F/areas.cfg (Line 1): path too long\n",
       ""},
      {"line too long in the areas file", "", "ECHOAREA A /a 2:240/5\n;" + mb + "\n", "=",
       "F/areas.cfg (Line 2): line too long\n",
       "Line 2 of 'F/areas.cfg' is too long, areas file 'F/areas.cfg' not rewritten"},
      {"line too long in the main file", ";" + mb + "\n", "ECHOAREA A /a 2:240/5\n", "=",
       "F/main.cfg (Line 2): line too long\n",
       "Line 2 of 'F/main.cfg' is too long, areas file 'F/areas.cfg' not rewritten"},
      {"a line of 1 MB is fine", "", big + "\n", big + "\n", "", ""},
      {"kept lines over 16 MB", "", tooMuch, "=", "",
       "Lines kept from areas file 'F/areas.cfg' pass 16 MB, not rewritten"},
      {"AreasCfg inside the areas file", "", "AreasCfg " + path("main.cfg") + "\nECHOAREA A /a\n",
       "ECHOAREA A /a -p2:240/1 \n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file of the case before must not be read here. A case without text for the areas file
    // starts with no such file at all.
    Env::host().remove(path("areas.cfg"));
    if (!c.areas.empty()) put("areas.cfg", c.areas);
    SystemConfig cfg;
    std::string console = loadCaptured(cfg, "Address 2:240/1\n" + c.mainExtra);
    // Set up after the load, so that it collects just what the rewrite logs. A problem met while
    // reading has to be reported again here as the reason for not rewriting.
    test::CapturedLog captured;
    ::testing::internal::CaptureStdout();
    bool written = rewriteAreasFile(cfg).isOk();
    std::fflush(stdout);
    // The messages of the load and of the rewrite are joined, so a case may expect a piece from
    // either.
    console += withF(::testing::internal::GetCapturedStdout(), dir());
    std::string log = withF(captured.text(), dir());
    EXPECT_EQ(written, c.wantAreas != "=");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, and some
    // of them are many megabytes long.
    EXPECT_TRUE(get("areas.cfg") == (c.wantAreas == "=" ? c.areas : c.wantAreas)) << get("areas.cfg").substr(0, 500);
    EXPECT_NE(console.find(c.console), std::string::npos) << console.substr(0, 500);
    if (!c.log.empty()) {
      EXPECT_NE(log.find(c.log + "\n"), std::string::npos) << log.substr(0, 500);
      // A refusal is told twice, in the log and on the console, in the same words.
      EXPECT_NE(console.find(c.log + "\n"), std::string::npos) << console.substr(0, 500);
    }
    // One case names main.cfg by an AreasCfg line inside the areas file. Were that line obeyed,
    // the rewrite would put area lines over the main file.
    EXPECT_NE(get("main.cfg").find("Address"), std::string::npos);
  }
}

// A rewrite that went through reads back to itself: nothing drifts.
TEST_F(AreasFileTest, KeptLinesAndDuplicatesStayPut) {
  // Holds a line with an unknown keyword and a second area of the same tag. Both are kept as text
  // behind the sorted areas, in the order they had.
  put("areas.cfg", "ECHOAERA TYPO /t\nECHOAREA A /a 2:240/5\nECHOAREA a /a2 2:240/6\n");
  std::string first;
  for (int run = 0; run < 3; ++run) {
    SystemConfig cfg;
    load(cfg, "Address 2:240/1\nECHOAREA M /m 2:240/9\n");
    ASSERT_TRUE(rewriteAreasFile(cfg));
    if (run == 0) first = get("areas.cfg");
    EXPECT_EQ(get("areas.cfg"), first) << run;
    // The first run copies M from the main file into the areas file. From the second run on it is
    // read from there, and its link must not get lost on the way.
    ASSERT_NE(findArea(cfg.iEchoAreas, "M"), nullptr);
    EXPECT_TRUE(isLinked(*findArea(cfg.iEchoAreas, "M"), NetAddr(2, 240, 9, 0)));
  }
  EXPECT_EQ(first,
            "ECHOAREA A /a -p2:240/1 5 \nECHOAREA M /m -p2:240/1 9 \nECHOAERA TYPO /t\nECHOAREA a /a2 2:240/6\n");
  // The area manager's change to an area of the main file holds from now on.
  SystemConfig cfg;
  // The main file still gives M the link 2:240/9 alone, so 2:240/10 can reach the next load
  // through the areas file only.
  load(cfg, "Address 2:240/1\nECHOAREA M /m 2:240/9\n");
  addLink(*findArea(cfg.iEchoAreas, "M"), NetAddr(2, 240, 10, 0));
  ASSERT_TRUE(rewriteAreasFile(cfg));
  SystemConfig next;
  std::string console = loadCaptured(next, "Address 2:240/1\nECHOAREA M /m 2:240/9\n");
  EXPECT_TRUE(isLinked(*findArea(next.iEchoAreas, "M"), NetAddr(2, 240, 10, 0)));
  EXPECT_EQ(console, "F/main.cfg (Line 2): Area 'M' is kept in the areas file, this line is not used\n"
                     "F/areas.cfg (Line 3): Unknown Keyword 'ECHOAERA'\n"
                     "F/areas.cfg (Line 4): Duplicate area 'a'\n");
}

// The writer never writes a line that the reader would refuse.
TEST_F(AreasFileTest, AnAreaTooLongForALineBlocksTheRewrite) {
  put("areas.cfg", "ECHOAREA BIG /b 2:240/5\n");
  SystemConfig cfg;
  load(cfg, "Address 2:240/1\n");
  Area* area = findArea(cfg.iEchoAreas, "BIG");
  ASSERT_NE(area, nullptr);
  // The area manager linked a whole world to it.
  for (uint16_t net = 1; net < 1000; ++net) {
    // Adds 999 nets of 299 nodes. Even shortened to bare node numbers, a net takes 9 * 2 + 90 * 3
    // + 200 * 4 = 1088 characters with the spaces, so the line has at least 1086912, past the
    // 1048576 a line may have.
    for (uint16_t node = 1; node < 300; ++node) addLink(*area, NetAddr(1, net, node, 0));
  }
  test::CapturedLog captured;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(rewriteAreasFile(cfg).isOk());
  std::string console = ::testing::internal::GetCapturedStdout();
  const std::string reason =
      "Area 'BIG' would be written on a line too long, areas file '" + path("areas.cfg") + "' not rewritten";
  EXPECT_EQ(console, reason + "\n");
  EXPECT_EQ(captured.text(), reason + "\n");
  // One area that does not fit stops the whole rewrite; the file is not written without it.
  EXPECT_TRUE(get("areas.cfg") == "ECHOAREA BIG /b 2:240/5\n");
}

// What the configuration itself is read from is never replaced by area lines.
TEST_F(AreasFileTest, AreasFileThatIsAlsoConfiguration) {
  put("links.cfg", "Node 2:240/5\n");
  // The link has another name than the main file but leads to it, so comparing the paths as text
  // would not find the clash.
  ASSERT_EQ(symlink("main.cfg", path("main-link.cfg").c_str()), 0);
  struct Case {
    const char* what;
    std::string mainText;
    std::string areasName;
  } cases[] = {
      {"the main file", "Address 2:240/1\nECHOAREA A /a\n", "main.cfg"},
      {"the main file by a link", "Address 2:240/1\nECHOAREA A /a\n", "main-link.cfg"},
      {"an include", "Address 2:240/1\ninclude " + path("links.cfg") + "\n", "links.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string main = put("main.cfg", c.mainText + "AreasCfg " + path(c.areasName) + "\n");
    // Both files are noted before the load, as the areas file is one or the other of them,
    // depending on the case.
    std::string mainBefore = get("main.cfg"), linksBefore = get("links.cfg");
    SystemConfig cfg;
    test::CapturedLog captured;
    ::testing::internal::CaptureStdout();
    loadConfiguration(cfg, main);
    EXPECT_FALSE(rewriteAreasFile(cfg).isOk());
    std::string console = ::testing::internal::GetCapturedStdout();
    const std::string reason = "Areas file '" + path(c.areasName) + "' is also read as configuration, not rewritten";
    EXPECT_NE(console.find(reason + "\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("check passwords"), std::string::npos) << console;  // not read twice
    // The log is captured from before the load on, so this also shows that the reason is logged
    // just once over load and rewrite together.
    EXPECT_EQ(captured.text(), reason + "\n");
    EXPECT_EQ(get("main.cfg"), mainBefore);
    EXPECT_EQ(get("links.cfg"), linksBefore);
  }
}

TEST_F(AreasFileTest, AreasFileThatCannotBeReadIsLeftAlone) {
  // The first line takes 22 bytes. A read failing from byte 20 on therefore delivers "ECHOAREA A
  // /a 2:240/", an address cut short, and a rewrite from that would lose areas and links.
  const std::string text = "ECHOAREA A /a 2:240/5\nECHOAREA B /b 2:240/6\n";
  struct Case {
    const char* what;
    int openError;
    long readAfter;  // bytes before a read fails, -1: none fails
    const char* reason;
  } cases[] = {
      {"may not be read", EACCES, -1, "Permission denied"},
      {"a read error half way", 0, 20, "Input/output error"},
      {"a read error at once", 0, 0, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("areas.cfg", text);
    SystemConfig cfg;
    {
      // Failures of the host while the areas file is read: it is left alone.
      test::FailEnv env;
      // The mode keeps the faults to reading, and the name keeps the main file readable.
      const test::Match areas = [](const test::Call& call) {
        return call.path.find("areas.cfg") != std::string::npos && call.mode == OpenMode::kRead;
      };
      if (c.openError) {
        env.add(
            {.kinds = test::CallKind::kOpenRead, .where = areas, .times = test::Fault::kOnward, .error = c.openError});
      }
      // With 20, the first read comes back short with 20 bytes and the next one fails; with 0, the
      // first read fails at once. The error is the fault's default, EIO.
      if (c.readAfter >= 0) env.add({.kinds = test::CallKind::kRead, .where = areas, .fromByte = c.readAfter});
      ScopedEnv scoped(env);
      // The faults end with this scope. The host works again when the rewrite runs, so its refusal
      // rests on what the SystemConfig remembers of the failed read.
      load(cfg, "Address 2:240/1\n");
    }
    test::CapturedLog captured;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(rewriteAreasFile(cfg).isOk());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(captured.text(), "Unable to read areas file '" + path("areas.cfg") + "': " + c.reason + "\n");
    EXPECT_EQ(get("areas.cfg"), text);
  }
  // A file that is not there yet is made.
  Env::host().remove(path("areas.cfg"));
  // A missing file is not a failed read: there is nothing in it to lose, so the rewrite may create
  // it.
  SystemConfig cfg;
  load(cfg, "Address 2:240/1\nECHOAREA M /m\n");
  EXPECT_TRUE(rewriteAreasFile(cfg).isOk());
  EXPECT_EQ(get("areas.cfg"), "ECHOAREA M /m -p2:240/1 \n");
}

TEST_F(AreasFileTest, AFifoIsNeitherReadNorReplaced) {
  // Nobody writes to this FIFO, so an ordinary open for reading would wait forever. A test that
  // hangs here means that the file was opened before its kind was checked.
  ASSERT_EQ(mkfifo(path("areas.cfg").c_str(), 0600), 0);
  SystemConfig cfg;
  load(cfg, "Address 2:240/1\nECHOAREA M /m\n");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(rewriteAreasFile(cfg).isOk());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Areas file '" + path("areas.cfg") + "' is not a regular file, not rewritten\n");
  // A rewrite that renamed a new file over the FIFO would leave a regular file here.
  FileInfo info;
  ASSERT_TRUE(Env::host().fileInfo(path("areas.cfg"), &info));
  EXPECT_EQ(info.kind, FileKind::kOther);
}

TEST_F(AreasFileTest, RefusedLinesOfOtherFilesStayThere) {
  put("areas.cfg", "ECHOAREA A /a\n");
  SystemConfig cfg;
  // The word "bad" is refused, but M is still defined and moves to the areas file without it.
  // Refused words are carried along just for lines that came from the areas file itself.
  load(cfg, "Address 2:240/1\nECHOAREA M /m bad\n");
  ASSERT_TRUE(rewriteAreasFile(cfg));
  EXPECT_EQ(get("areas.cfg"), "ECHOAREA A /a -p2:240/1 \nECHOAREA M /m -p2:240/1 \n");
}

TEST_F(AreasFileTest, NoRewriteWithoutConfiguration) {
  put("areas.cfg", kAreasText);
  SystemConfig cfg;
  // Without an address the configuration is not usable, and the areas read with it must not
  // replace the file.
  load(cfg, "; no address here\n");
  EXPECT_FALSE(cfg.iAreasFileRewritable);
  Status status = rewriteAreasFile(cfg);
  EXPECT_EQ(status.code(), Status::Code::kInvalid);
  EXPECT_NE(status.message().find(path("areas.cfg")), std::string::npos) << status.message();
  EXPECT_EQ(get("areas.cfg"), kAreasText);
}

TEST_F(AreasFileTest, RewriteCreatesAMissingFileAndKeepsPermissions) {
  SystemConfig cfg;
  load(cfg, "Address 2:240/1\nECHOAREA A /a\n");
  ASSERT_TRUE(rewriteAreasFile(cfg));
  EXPECT_EQ(get("areas.cfg"), "ECHOAREA A /a -p2:240/1 \n");
  ASSERT_TRUE(Env::host().setFileMode(path("areas.cfg"), 0640));
  ASSERT_TRUE(rewriteAreasFile(cfg));
  EXPECT_EQ(Env::host().fileMode(path("areas.cfg")) & 0777, 0640);
}

TEST_F(AreasFileTest, SymbolicLinkStaysALink) {
  ASSERT_TRUE(Env::host().makeDir(path("real")));
  put("real/areas.cfg", "ECHOAREA A /a\n");
  // The link is relative, so the command has to run in the test's directory for it to lead to
  // real/areas.cfg.
  ASSERT_EQ(Env::host().runCommand("ln -s real/areas.cfg areas.cfg", dir()), 0);
  SystemConfig cfg;
  load(cfg, "Address 2:240/1\n");
  ASSERT_TRUE(rewriteAreasFile(cfg));
  // Renaming a new file onto the link would turn it into a regular file. The new text has to reach
  // the file it leads to while the link keeps its target as written.
  EXPECT_EQ(Env::host().readLink(path("areas.cfg")), "real/areas.cfg");
  EXPECT_EQ(get("real/areas.cfg"), "ECHOAREA A /a -p2:240/1 \n");
}

TEST_F(AreasFileTest, FailedWriteKeepsTheOldFile) {
  // Fails the writing of any temporary file beside the areas file.
  const test::Match temporary = [](const test::Call& c) {
    // Matches by a part of the path, so a temporary file is met whatever is added to the name.
    // Calls on files opened for reading are left out.
    return c.path.find("areas.cfg") != std::string::npos && c.mode != OpenMode::kRead;
  };
  // One fault for each step on the way to the new file: writing half of the bytes, syncing,
  // closing and renaming. A failure at any of them has to leave the old file in place.
  const test::Fault faults[] = {
      {.kinds = test::CallKind::kWrite, .where = temporary, .times = test::Fault::kOnward, .tear = test::halfWay()},
      {.kinds = test::CallKind::kSync, .where = temporary, .times = test::Fault::kOnward},
      {.kinds = test::CallKind::kClose, .where = temporary, .times = test::Fault::kOnward},
      {.kinds = test::CallKind::kRename, .times = test::Fault::kOnward},
  };
  for (const test::Fault& fault : faults) {
    // Not in the writer's form, as -p is missing and the zone and net are written out. The rewrite
    // therefore has a change to write and reaches the failing calls.
    std::string old = "ECHOAREA A /a 2:240/5\nECHOAREA B /b 2:240/6\n";
    put("areas.cfg", old);
    SystemConfig cfg;
    load(cfg, "Address 2:240/1\n");
    test::CapturedLog log;
    {
      test::FailEnv env;
      env.add(fault);
      // Installed after the load, so the areas file is read without faults and the failure belongs
      // to the rewrite alone.
      ScopedEnv scope(env);
      Status status = rewriteAreasFile(cfg);
      EXPECT_EQ(status.code(), Status::Code::kIoError);
      EXPECT_EQ(status.message(), "Unable to write areas file '" + path("areas.cfg") + "'");
    }
    EXPECT_EQ(get("areas.cfg"), old);
    EXPECT_EQ(log.text(), "Unable to write areas file '" + path("areas.cfg") + "'\n");
    // No temporary is left lying beside it.
    for (const DirEntry& e : Env::host().listDir(dir())) {
      // The two files the test made itself are all that may be in the directory.
      EXPECT_TRUE(e.name == "areas.cfg" || e.name == "main.cfg") << e.name;
    }
  }
}

// Start-up as the driver runs it: QUORVEL (any case) names the main file.
class StartupTest : public AreasFileTest {
 protected:
  SystemConfig cfg;
  void TearDown() override {
    // The environment belongs to the whole process: a variable left set would name the main file
    // for later tests. Both spellings used below are removed, as names that differ in case are
    // separate variables.
    unsetenv("QuorVel");
    unsetenv("QUORVEL");
    AreasFileTest::TearDown();
  }
};

TEST_F(StartupTest, MainFileFromTheVariableThenTheAreasFile) {
  put("links.cfg", "Node 2:240/5 -pwd:x\nNode 6\n");
  std::string main = put("my.cfg",
                         "Address 2:240/1\nAka 2:240/2\ninclude " + path("links.cfg") + "\nAreasCfg " +
                             path("areas.cfg") + "\n");
  put("areas.cfg",
      "; areas of the system\n"
      "NETAREA NETMAIL /var/mail/netmail\n"
      "ECHOAREA \"LOCAL TALK\" \"/var/mail/local talk\" -$ -d\"Talk, with spaces\" -p2:240/2 2:240/5 6\n"
      "ECHOAREA ANNOUNCE /var/mail/ann -$m200 -$s10 -lr2 -lw4 -gB -p2:240/1 -x.6 2:240/6\n");
  // No path is passed to loadConfiguration() below, so the main file is found through this
  // variable, here in mixed case.
  setenv("QuorVel", main.c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(loadConfiguration(cfg));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(cfg.iLinks.count(), 2u);
  ASSERT_TRUE(rewriteAreasFile(cfg));
  // The switches are put into the writer's order whatever order they were read in: -p moves ahead
  // of the levels and the group. "LOCAL TALK" keeps its second address 2:240/2, and its links are
  // shortened against that one.
  EXPECT_EQ(get("areas.cfg"),
            "ECHOAREA ANNOUNCE /var/mail/ann -$m200 -$s10 -p2:240/1 -lr2 -lw4 -gB -x.6 6 \n"
            "ECHOAREA \"LOCAL TALK\" \"/var/mail/local talk\" -$ -p2:240/2 -d\"Talk, with spaces\" 5 6 \n");
  SystemConfig again;
  EXPECT_TRUE(loadConfiguration(again));
  ASSERT_EQ(again.iEchoAreas.count(), 2u);
  // The NETAREA line was read from the old areas file but is not written back, so the second load
  // finds none.
  EXPECT_EQ(again.iNetAreas.count(), 0u);
  for (AreaListIterator it(cfg.iEchoAreas); it.valid(); it.next()) {
    expectSameArea(*it.current(), findArea(again.iEchoAreas, it.current()->iTag));
  }
}

TEST_F(StartupTest, MissingMainFileIsSilentAndRewritesNothing) {
  setenv("QUORVEL", path("absent.cfg").c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(loadConfiguration(cfg));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // After a load that found no main file there is nothing to write, and the rewrite reports
  // failure.
  EXPECT_FALSE(rewriteAreasFile(cfg).isOk());
}

}  // namespace
}  // namespace qv
