/*
 * Pins down the text the log writes, the threshold that drops lines, the moments when held lines
 * reach the file, and what standard output says when the log fails. The tests open the log, log
 * some lines and compare the file byte for byte, so a stray or half line fails them too. The log
 * is state shared by the whole process: a line counts only between open and close, and the
 * fixture's TearDown closes the log and sets the level back to 9. Errors are injected through the
 * fields of iEnv, which a looping test clears again before its next case.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <regex>
#include <string>

#include "common/logsink.h"
#include "logfixture.h"

namespace qv::test {
namespace {

// The stamp of the fixture's iTime: one space in front and two behind, 23 characters in all.
// StillClockEnv answers iTime whatever time it is asked about, so moving iNow does not change this
// text.
const char kStamp[] = " 05-Mar-2026 14:03:09  ";

TEST_F(LogTest, LineIsStampedMessageAndNewline) {
  open();
  logMessage(0, "Tossing packet '%s' from %s to %s.", "a.pkt", "2:240/1", "2:240/5");
  closeLog();
  EXPECT_EQ(get("QUORVEL.LOG"), std::string(kStamp) + "Tossing packet 'a.pkt' from 2:240/1 to 2:240/5.\n");
}

TEST_F(LogTest, StampHasTwoDigitFieldsAndEnglishMonths) {
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 1; m <= 12; ++m) {
    // Day 7, hour 8, minute 5 and second 1 each need a zero in front. Months count from 1, hence
    // months[m - 1] below.
    LocalTime t{1999, m, 7, 8, 5, 1, 0, 0};
    EXPECT_EQ(logStamp(t), std::string(" 07-") + months[m - 1] + "-1999 08:05:01  ");
  }
  EXPECT_EQ(logStamp(LocalTime{2038, 12, 31, 23, 59, 59, 5, 364}), " 31-Dec-2038 23:59:59  ");
}

TEST_F(LogTest, HostClockGivesTheSameForm) {
  iScope.reset();  // the host's own clock
  open();
  logMessage(0, "Quorvel started.");
  closeLog();
  // regex_match has to cover the whole file, so a second line or a missing newline fails as well.
  std::regex line(R"( \d\d-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{4} \d\d:\d\d:\d\d  Quorvel started\.\n)");
  EXPECT_TRUE(std::regex_match(get("QUORVEL.LOG"), line)) << get("QUORVEL.LOG");
}

TEST_F(LogTest, LevelAboveThresholdIsDropped) {
  struct Case {
    int threshold;
    const char* expected;  // which of the levels 0, 1, 2 are written
  } cases[] = {{9, "012"}, {2, "012"}, {1, "01"}, {0, "0"}, {-1, ""}, {-9, ""}};
  for (const Case& c : cases) {
    // Opening appends, so the lines of the previous threshold have to go first.
    Env::host().remove(path("QUORVEL.LOG"));
    setLogLevel(c.threshold);
    EXPECT_EQ(logLevel(), c.threshold);
    open();
    for (int level = -1; level <= 2; ++level) logMessage(level, "%d", level);
    closeLog();
    std::string want;
    // Level -1 passes every threshold here from 0 up, but a negative threshold shuts out
    // everything: with threshold -1 the line of level -1 is dropped although the two are equal.
    if (c.threshold >= 0) want += std::string(kStamp) + "-1\n";
    for (const char* l = c.expected; *l; ++l) want += std::string(kStamp) + *l + "\n";
    EXPECT_EQ(get("QUORVEL.LOG"), want) << "threshold " << c.threshold;
  }
}

TEST_F(LogTest, AppendsToTheLogOfEarlierRuns) {
  put("QUORVEL.LOG", " 01-Jan-2026 00:00:00  Quorvel ended.\n");
  open();
  logMessage(0, "Quorvel started.");
  closeLog();
  open();
  logMessage(0, "Quorvel ended.");
  closeLog();
  EXPECT_EQ(get("QUORVEL.LOG"), std::string(" 01-Jan-2026 00:00:00  Quorvel ended.\n") + kStamp +
                                    "Quorvel started.\n" + kStamp + "Quorvel ended.\n");
}

TEST_F(LogTest, LinesReachTheFileOnFlushAndClose) {
  open();
  logMessage(1, "one");
  // The clock stands still and level 1 is not written through, so the line is still held in
  // memory.
  EXPECT_EQ(get("QUORVEL.LOG"), "");
  flushLog();
  EXPECT_EQ(get("QUORVEL.LOG"), std::string(kStamp) + "one\n");
  logMessage(2, "two");
  EXPECT_EQ(get("QUORVEL.LOG"), std::string(kStamp) + "one\n");
  closeLog();
  EXPECT_EQ(get("QUORVEL.LOG"), std::string(kStamp) + "one\n" + kStamp + "two\n");
}

// Level 0 is written through, with the lines held before it.
TEST_F(LogTest, ALevelZeroLineGoesOutAtOnce) {
  open();
  logMessage(1, "Tossed 3 messages.");
  logMessage(0, "Packet %s renamed to %s", "a.pkt", "a.bad");
  EXPECT_EQ(get("QUORVEL.LOG"), std::string(kStamp) + "Tossed 3 messages.\n" + kStamp +
                                    "Packet a.pkt renamed to a.bad\n");
  // Writing through belongs to the level 0 line alone; the next line of a higher level is held
  // again.
  logMessage(2, "held");
  EXPECT_EQ(get("QUORVEL.LOG").find("held"), std::string::npos);
}

// Held lines go out with the first line logged more than a second after
// the last write; no timer writes them.
TEST_F(LogTest, HeldLinesGoOutWithTheFirstLineMoreThanASecondLater) {
  open();
  logMessage(1, "one");
  // The clock starts at 1000. "two" comes at 1001, exactly one second on, which is not yet more
  // than a second. "three" at 1002 takes all the held lines out with it, and "four" at 1003 is
  // again only one second after that write.
  iEnv.iNow += 1;
  logMessage(1, "two");
  EXPECT_EQ(get("QUORVEL.LOG"), "");
  iEnv.iNow += 1;
  logMessage(1, "three");
  EXPECT_EQ(get("QUORVEL.LOG"), std::string(kStamp) + "one\n" + kStamp + "two\n" + kStamp + "three\n");
  iEnv.iNow += 1;
  logMessage(1, "four");  // a second after that write
  EXPECT_EQ(get("QUORVEL.LOG").find("four"), std::string::npos);
}

// A run killed after it renamed a packet aside leaves the record of it and
// of what it logged before.
TEST_F(LogTest, TheLogAfterAKill) {
  open();
  // The child inherits the open log. The parent has logged nothing yet, so it holds no lines of
  // its own that could blur what the child left in the file.
  pid_t child = fork();
  if (child == 0) {
    logMessage(1, "Tossed 3 messages.");
    logMessage(0, "Packet %s renamed to %s", "a.pkt", "a.bad");
    logMessage(1, "Deleted %s", "b.pkt");
    // SIGKILL cannot be caught, so no destructor or exit handler gets to write the held "Deleted"
    // line.
    raise(SIGKILL);
    // Reached only if the signal failed; _exit keeps the child from running on into the rest of
    // the test program.
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(get("QUORVEL.LOG"), std::string(kStamp) + "Tossed 3 messages.\n" + kStamp +
                                    "Packet a.pkt renamed to a.bad\n");
}

// A write that stops part-way keeps the whole lines that got out.
TEST_F(LogTest, AFailedWriteKeepsTheWholeLinesThatFitted) {
  put("QUORVEL.LOG", std::string(kStamp) + "earlier\n");
  open();
  logMessage(1, "one");
  logMessage(1, "two");
  logMessage(1, "three");
  iEnv.iFailWrites = ENOSPC;  // half of the three lines get out
  ::testing::internal::CaptureStdout();
  // The three lines are 27, 27 and 29 bytes, 83 together, and the failing write lets 41 through:
  // the whole first line and 14 bytes of the second. Those 14 bytes have to be cut off again.
  flushLog();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Unable to write log file '" + path("QUORVEL.LOG") + "': No space left on device\n");
  iEnv.iFailWrites = 0;
  // The lines that did not fit are given up, not tried again: this one follows "one" directly.
  logMessage(0, "Quorvel ended.");
  closeLog();
  EXPECT_EQ(get("QUORVEL.LOG"), std::string(kStamp) + "earlier\n" + kStamp + "one\n" + kStamp + "Quorvel ended.\n");
}

TEST_F(LogTest, LongRunWithoutFlushKeepsEveryLineInOrder) {
  open();
  std::string want;
  // With the clock still and no line of level 0, only a full buffer can cause a write. The 3000
  // lines make 112890 bytes, so more than 56445 must be in the file before the close.
  for (int i = 0; i < 3000; ++i) {
    logMessage(2, "%d messages.", i);
    want += std::string(kStamp) + std::to_string(i) + " messages.\n";
  }
  // The buffer is bounded: most of it is out before any flush.
  EXPECT_GT(get("QUORVEL.LOG").size(), want.size() / 2);
  closeLog();
  EXPECT_EQ(get("QUORVEL.LOG"), want);
}

TEST_F(LogTest, LongTextIsNotCut) {
  // Far longer than a fixed formatting buffer would usually be, so a cut in the formatting would
  // show.
  std::string subject(5000, 'x');
  open();
  logMessage(1, "Mail from '%s' to '%s' subject '%s' scanned.", "A", "B", subject.c_str());
  closeLog();
  EXPECT_EQ(get("QUORVEL.LOG"),
            std::string(kStamp) + "Mail from 'A' to 'B' subject '" + subject + "' scanned.\n");
}

TEST_F(LogTest, OpenPrintsTheNameAndReopeningClosesTheFirst) {
  ::testing::internal::CaptureStdout();
  // openLog is called directly because the fixture's open() swallows the console line. The capture
  // has to end before open() below, as googletest allows only one capture of standard output at a
  // time.
  ASSERT_TRUE(openLog(path("first.log")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Logfile: " + path("first.log") + "\n");
  logMessage(0, "one");
  open("second.log");
  logMessage(0, "two");
  closeLog();
  EXPECT_EQ(get("first.log"), std::string(kStamp) + "one\n");
  EXPECT_EQ(get("second.log"), std::string(kStamp) + "two\n");
}

TEST_F(LogTest, LogThatCannotBeOpenedSaysSoOnceAndDropsLines) {
  struct Case {
    const char* what;
    std::string name;
    int injected;
    const char* reason;
  } cases[] = {
      {"missing folder", path("no/such/QUORVEL.LOG"), 0, "No such file or directory"},
      {"a directory", iDir.path(), 0, "Is a directory"},
      {"full disk", path("QUORVEL.LOG"), ENOSPC, "No space left on device"},
  };
  for (const Case& c : cases) {
    // With 0 the error comes from the real open; otherwise the wrapper fails without touching the
    // disk.
    iEnv.iFailOpen = c.injected;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(openLog(c.name)) << c.what;
    // Still inside the capture: logging, flushing and closing without a file must not add a second
    // complaint.
    logMessage(0, "Quorvel started.");
    flushLog();
    closeLog();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Logfile: " + c.name + "\nUnable to open log file '" + c.name + "': " + c.reason + "\n")
        << c.what;
    iEnv.iFailOpen = 0;
  }
  EXPECT_FALSE(Env::host().exists(path("QUORVEL.LOG")));
}

TEST_F(LogTest, SomethingElseThanAFileIsNoLog) {
  // Opening a FIFO for writing normally waits until somebody reads it, and nobody does here.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const std::string names[] = {path("fifo"), "/dev/null", iDir.path()};
  for (const std::string& name : names) {
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(openLog(name)) << name;  // at once: a FIFO never blocks the run
    std::string out = ::testing::internal::GetCapturedStdout();
    // A directory keeps the system's own wording; the other kinds have no errno text to borrow.
    std::string reason = name == iDir.path() ? "Is a directory" : "Not a regular file";
    EXPECT_EQ(out, "Logfile: " + name + "\nUnable to open log file '" + name + "': " + reason + "\n");
  }
}

TEST_F(LogTest, AFailedWriteIsSaidOnceAndTheRunGoesOn) {
  struct Case {
    const char* what;
    int writeError, closeError;
    const char* reason;
  } cases[] = {
      {"full disk", ENOSPC, 0, "No space left on device"},
      {"file size limit", EFBIG, 0, "File too large"},
      {"late error at close", 0, EIO, "Input/output error"},
  };
  for (const Case& c : cases) {
    Env::host().remove(path("QUORVEL.LOG"));
    put("QUORVEL.LOG", std::string(kStamp) + "earlier\n");
    open();
    // Set only after put() and open(), so that the failures strike the log's own writes and close.
    iEnv.iFailWrites = c.writeError;
    iEnv.iFailClose = c.closeError;
    ::testing::internal::CaptureStdout();
    logMessage(0, "Unable to write areas file '%s'", "areas.cfg");
    flushLog();
    logMessage(0, "Unable to write file '%s'", "out/00f0005f.flo");
    flushLog();
    iEnv.iFailWrites = 0;  // room again
    logMessage(0, "Quorvel ended.");
    // The close error is still set here, so in the third case the one message comes from this
    // call, after every line has reached the file.
    closeLog();
    iEnv.iFailClose = 0;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Unable to write log file '" + path("QUORVEL.LOG") + "': " + c.reason + "\n")
        << c.what;
    // No half line is left to join the next one.
    std::string want = std::string(kStamp) + "earlier\n";
    // Under a write error both lines are lost, each cut back from its half; under a close error
    // both were written in full.
    if (c.writeError == 0) {
      want += std::string(kStamp) + "Unable to write areas file 'areas.cfg'\n" + kStamp +
              "Unable to write file 'out/00f0005f.flo'\n";
    }
    want += std::string(kStamp) + "Quorvel ended.\n";
    EXPECT_EQ(get("QUORVEL.LOG"), want) << c.what;
  }
}

TEST_F(LogTest, LinesWithoutAnOpenLogAreDropped) {
  // Dropped for good, not kept for the log opened next.
  logMessage(0, "before");
  open();
  logMessage(0, "during");
  closeLog();
  logMessage(0, "after");
  flushLog();
  EXPECT_EQ(get("QUORVEL.LOG"), std::string(kStamp) + "during\n");
}

TEST_F(LogTest, SinkReadsTheLinesBesideTheFile) {
  setLogLevel(1);
  // The sink gets each line without a stamp, whether or not a file is open, but the level
  // threshold holds for it too.
  CapturedLog sink;
  logMessage(0, "before the file, %d", 0);
  open();
  logMessage(1, "Tossing packet '%s'.", "a.pkt");
  logMessage(2, "too detailed");
  closeLog();
  logMessage(0, "after it");
  EXPECT_EQ(sink.text(), "before the file, 0\nTossing packet 'a.pkt'.\nafter it\n");
  EXPECT_EQ(get("QUORVEL.LOG"), std::string(kStamp) + "Tossing packet 'a.pkt'.\n");
  setLogLevel(-1);
  logMessage(0, "a negative level keeps everything out");
  // take() hands over the text and empties the sink, while text() above left it in place.
  EXPECT_EQ(sink.take(), "before the file, 0\nTossing packet 'a.pkt'.\nafter it\n");
  EXPECT_EQ(sink.text(), "");
}

TEST_F(LogTest, ConsoleIsStandardOutputOnly) {
  open();
  ::testing::internal::CaptureStdout();
  consolePrintf("Linking area: %s\n", "FIDO.TEST");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Linking area: FIDO.TEST\n");
  closeLog();
  // The open created the file, and nothing printed to the console may end up in it.
  EXPECT_EQ(get("QUORVEL.LOG"), "");
}

}  // namespace
}  // namespace qv::test
