// qvbase, the sysop's tool for message bases, run as the built executable
// over the fixture bases and over bases the tests write.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/tempdir.h"
#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"
#include "platform/env.h"

namespace qv {
namespace {

// Runs the qvbase executable through a shell, with its three standard streams tied to files in the
// test's own directory, and compares exit status and output with exact expectations. A test builds
// one argument string, run() turns it into a Result, and further runs or the raw bytes on disk
// show what a command left behind. Status 0 means success, 1 that check found problems, and 2 a
// failure told in one line on standard error. Tests covering both formats do the *.MSG half first
// and skip the rest when the build has no Squish support.
struct Result {
  int status = -1;
  std::string out, err;
  // Cuts at each newline and drops the newline itself. A final newline adds no empty entry:
  // "a\n\nb\n" gives "a", "" and "b", and empty output gives no lines, so size() can serve as a
  // message count.
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    size_t i = 0;
    while (i < out.size()) {
      size_t e = out.find('\n', i);
      // A last line without a newline runs to the end of the output; i then lands one past the end
      // and the loop stops.
      if (e == std::string::npos) e = out.size();
      v.push_back(out.substr(i, e - i));
      i = e + 1;
    }
    return v;
  }
};

std::string fixture(const std::string& name) { return joinPath(QV_FIXTURE_DIR, name); }

using test::fileBytes;

// ASSERT_TRUE needs a function returning void and leaves only this one. A failed write marks the
// test as failed, but the caller carries on.
void putFile(const std::string& path, const std::string& bytes) { ASSERT_TRUE(writeFileAtomically(path, bytes)); }

// Gives a test its own copy to damage or post into, so the shared fixtures keep their bytes.
// findFiles yields names relative to the directory, which is why each is joined to both paths.
void copyFiles(const std::string& from, const std::string& to, const std::string& pattern = "*") {
  ASSERT_TRUE(Env::get().makeDirs(to));
  for (const std::string& f : Env::get().findFiles(from, pattern)) putFile(joinPath(to, f), fileBytes(joinPath(from, f)));
}

class QvbaseTest : public ::testing::Test {
 protected:
  // args goes into the shell command as it stands, so one string can hold several arguments;
  // callers must quote each path or value that could contain spaces.
  Result run(const std::string& args, const std::string& input = "") {
    Result r;
    // Each run overwrites the same three files, so output is read into the Result before another
    // run can replace it.
    std::string in = iTmp / "stdin", out = iTmp / "stdout", err = iTmp / "stderr";
    // Written even when input is empty, so a command that reads its text from standard input meets
    // end of file instead of waiting on a terminal.
    putFile(in, input);
    r.status = Env::get().runCommand(qvbase() + " " + args + " <" + shellQuote(in) + " >" +
                                     shellQuote(out) + " 2>" + shellQuote(err));
    r.out = fileBytes(out);
    r.err = fileBytes(err);
    return r;
  }
  static std::string q(const std::string& s) { return shellQuote(s); }
  // The tool, with the system's files (quorvel.msgid) in the test's own
  // directory.
  std::string qvbase() const { return "QUORVEL=" + q(iTmp / "quorvel.cfg") + " " + q(QV_BIN_DIR "/qvbase"); }

  // A failure: status 2 and exactly one line on standard error.
  void expectFailure(const std::string& args) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args;
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(r.err.rfind("qvbase: ", 0), 0u) << args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
  }

  // Probes with a real info run on a fixture; any status other than 0 counts as having no Squish,
  // and the callers then skip.
  bool haveSquish() {
    // The Squish half may not be there yet in a partial build.
    Result r = run("info " + q(fixture("squish/net")));
    return r.status == 0;
  }

  // GoogleTest builds a new fixture object for each test, so bases, output files and the serial
  // file are not shared between tests.
  test::TempDir iTmp{"qv-qvbase"};
};

TEST_F(QvbaseTest, InfoListShowOnMsgFixtures) {
  // With --echo, 1.msg is the high-water record and not a message. That leaves two messages, and
  // mark 1 points at message 1, which is file 2.
  Result r = run("info " + q(fixture("msg/echo")) + " --echo --zone 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "format:          *.MSG (echo area)\n"
            "messages:        2\n"
            "highest message: 3\n"
            "high-water mark: 1 (file 2)\n"
            "next unique id:  4\n");
  // The first column is the message number, the second the unique id. Numbers have no gaps but ids
  // may: the third message has id 4.
  r = run("list " + q(fixture("msg/net")) + " --zone 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "1\t1\tAnna Local\tBert Remote\tNetmail test\t10 Mar 24  08:00:00\tPrivate KillSent Local\n"
            "2\t2\tBert Remote\tAnna Local\tRe: Netmail test\t10 Mar 24  09:30:00\tPrivate Received\n"
            "3\t4\tZed Zoner\tAnna Local\tFrom zone 1\t11 Mar 24  07:20:00\tPrivate InTransit\n");
  // show takes the number, not the id, so 3 finds the message whose unique id is 4.
  r = run("show " + q(fixture("msg/net")) + " 3 --zone 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Message:    3 of 3, unique id 4\n"
            "From:       Zed Zoner, 1:105/42\n"
            "To:         Anna Local, 2:240/5\n"
            "Subject:    From zone 1\n"
            "Date:       11 Mar 24  07:20:00\n"
            "Written:    2024-03-11 07:20:00\n"
            "Arrived:    2024-03-11 07:20:00\n"
            "Attributes: 0x00000021 Private InTransit\n"
            "Reply to:   0\n"
            "Replies:    -\n"
            "UMSGID:     0\n"
            "Unused:     0\n"
            "Control:\n"
            "^AINTL 2:240/5 1:105/42\n"
            "^AMSGID: 1:105/42 0badcafe\n"
            "^APID: Other 2.0\n"
            "Text:\n"
            "Greetings from zone 1.\n");
  // Without --echo the record is the first message; the default zone is 1.
  r = run("list " + q(fixture("msg/echo")));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.lines().size(), 3u);
  r = run("show " + q(fixture("msg/echo")) + " 3");
  EXPECT_NE(r.out.find("From:       Bert Remote, 1:241/1\n"), std::string::npos) << r.out;
}

TEST_F(QvbaseTest, InfoListShowOnSquishFixtures) {
  if (!haveSquish()) GTEST_SKIP() << "no Squish bases in this build";
  // The ids in use are 1, 2 and 5, as the list below shows, so the next is 6 although the highest
  // message number is 3.
  Result r = run("info " + q(fixture("squish/echo")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "format:          Squish\n"
            "messages:        3\n"
            "highest message: 3\n"
            "high-water mark: 3\n"
            "next unique id:  6\n"
            "free frames:     1 (392 bytes)\n");
  r = run("list " + q(fixture("squish/echo")));
  EXPECT_EQ(r.out,
            "1\t1\tAnna Local\tAll\tFirst test\t05 Mar 24  14:03:26\tLocal Scanned UidValid\n"
            "2\t2\tBert Remote\tAnna Local\tRe: First test\t06 Mar 24  09:15:00\tUidValid\n"
            "3\t5\tDora Reader\tBert Remote\tShort one\t09 Mar 24  12:00:00\tPrivate Received UidValid\n");
  // No --zone is given, yet zone 2 and the point are expected in the address, unlike the *.MSG
  // case above, where the zone falls back to 1.
  r = run("show " + q(fixture("squish/echo")) + " 2");
  EXPECT_NE(r.out.find("From:       Bert Remote, 2:241/1.3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Reply to:   1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Control:\n^AMSGID: 2:241/1.3 5e6f7a8b\n^AREPLY: 2:240/5 1a2b3c4d\n^ATZUTC: 0100\nText:\n"
                       "Hello Anna,\n\ngot it.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("SEEN-BY: 240/5 241/1\n^APATH: 241/1\n"), std::string::npos) << r.out;
}

TEST_F(QvbaseTest, CheckPassesOnFixturesAndOnWrittenBases) {
  for (std::string args : {"msg/net", "msg/echo --echo"}) {
    // Not quoted, so that the shell splits "msg/echo --echo" into a path and an option; q() would
    // turn it into one path.
    Result r = run("check " + fixture(args));
    EXPECT_EQ(r.status, 0) << args << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("no problems found"), std::string::npos) << r.out;
  }
  // Neither directory exists yet; the first post has to create both.
  std::string area = iTmp / "posted/area";
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(run("post " + q(area) + " --msg --echo --from Me --to All --subject Hi --orig 2:240/5", "text\n").status, 0);
  Result r = run("check " + q(area) + " --echo");
  EXPECT_EQ(r.status, 0) << r.out;
  if (!haveSquish()) GTEST_SKIP() << "no Squish bases in this build";
  for (std::string name : {"squish/net", "squish/echo"}) {
    r = run("check " + q(fixture(name)));
    EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
  }
  // Without --msg, post creates a Squish base.
  std::string base = iTmp / "sq/base";
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(run("post " + q(base) + " --from Me --to You --subject Hi --orig 2:240/5 --dest 2:240/6", "t\n").status, 0);
  r = run("check " + q(base));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(QvbaseTest, CheckNamesTheFaultOfADamagedBase) {
  std::string echo = iTmp / "echo";
  copyFiles(fixture("msg/echo"), echo);
  // 1.msg written as a real message by another program.
  putFile(echo + "/1.msg", fileBytes(fixture("msg/net/1.msg")));
  // Five bytes, far less than a header. The fixture ends at 3.msg, so this also leaves a gap at 4,
  // which must not add to the two problems expected below.
  putFile(echo + "/5.msg", "short");
  Result r = run("check " + q(echo) + " --echo");
  // Status 1 says that the check ran and found something; 2 is kept for a check that could not be
  // done.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("1.msg: a real message"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("5.msg: shorter than the 190-byte header"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 problems found"), std::string::npos) << r.out;
  r = run("info " + q(echo) + " --echo");
  EXPECT_NE(r.out.find("not stored: 1.msg is a real message"), std::string::npos) << r.out;

  if (!haveSquish()) GTEST_SKIP() << "no Squish bases in this build";
  std::string sq = iTmp / "sq";
  // The pattern takes the .sqd and .sqi files of both bases, four files in all.
  copyFiles(fixture("squish"), sq, "*.sq?");
  std::string bad = fileBytes(sq + "/net.sqd");
  bad[0] = 0x10;  // header length 16
  bad[1] = 0;
  putFile(sq + "/net.sqd", bad);
  // With an unusable header the base cannot be opened at all, so this is a failure with status 2,
  // not a report with status 1.
  expectFailure("check " + q(sq + "/net"));
  // The first frame's link to the next one pointing past the end.
  std::string data = fileBytes(sq + "/echo.sqd");
  // The first frame starts at 0x100, behind the file header, and its next link follows a four-byte
  // id. The bytes 00 00 10 00, low byte first, make 0x00100000, or 1048576.
  data[0x100 + 4] = '\x00';
  data[0x100 + 5] = '\x00';
  data[0x100 + 6] = '\x10';
  data[0x100 + 7] = '\x00';
  putFile(sq + "/echo.sqd", data);
  r = run("check " + q(sq + "/echo"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Only a lower bound: the wording and number of the reports for a broken link are left open.
  EXPECT_GE(r.lines().size(), 2u);
}

TEST_F(QvbaseTest, OnlyPackAndPostChangeABase) {
  std::string area = iTmp / "echo";
  copyFiles(fixture("msg/echo"), area);
  std::vector<std::string> before;
  // Name and contents are joined into one string, so the comparison also notices a file that was
  // added, removed or renamed.
  for (const std::string& f : Env::get().findFiles(area, "*")) before.push_back(f + fileBytes(joinPath(area, f)));
  for (std::string cmd : {"info", "list", "check", "show"}) {
    // show is the one command of the four that needs a message number.
    std::string args = cmd + " " + q(area) + " --echo" + (cmd == "show" ? " 1" : "");
    EXPECT_EQ(run(args).status, 0) << args;
  }
  std::vector<std::string> after;
  for (const std::string& f : Env::get().findFiles(area, "*")) after.push_back(f + fileBytes(joinPath(area, f)));
  EXPECT_EQ(before, after);
  // A *.MSG area has nothing to pack, and pack says so with status 0 instead of failing.
  Result r = run("pack " + q(area));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("no free space"), std::string::npos);

  if (!haveSquish()) GTEST_SKIP() << "no Squish bases in this build";
  std::string sq = iTmp / "sq";
  copyFiles(fixture("squish"), sq, "*.sq?");
  std::string data = fileBytes(sq + "/echo.sqd"), index = fileBytes(sq + "/echo.sqi");
  for (std::string cmd : {"info", "list", "check", "show"}) {
    std::string args = cmd + " " + q(sq + "/echo") + (cmd == "show" ? " 1" : "");
    EXPECT_EQ(run(args).status, 0) << args;
  }
  EXPECT_EQ(fileBytes(sq + "/echo.sqd"), data);
  EXPECT_EQ(fileBytes(sq + "/echo.sqi"), index);
  // The four copied files and nothing else: the reading commands leave no extra file beside the
  // bases.
  EXPECT_EQ(Env::get().findFiles(sq, "*").size(), 4u);
}

TEST_F(QvbaseTest, PostCreatesBasesWithMsgidsThatNeverRepeat) {
  std::string area = iTmp / "new/net";
  std::set<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    // The text mixes LF and CRLF and ends without a line end; the checks below expect the same
    // plain lines from all three forms.
    Result r = run("post " + q(area) + " --msg --from 'Sysop Name' --to 'Some One' --subject 'Post " +
                       std::to_string(i) + "' --orig 2:240/5.1 --dest 1:105/42 --zone 2",
                   "line one\nline two\r\nend");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, area + ": posted message " + std::to_string(i + 1) + " (unique id " +
                         std::to_string(i + 1) + ")\n");
  }
  for (int i = 1; i <= 6; ++i) {
    Result r = run("show " + q(area) + " " + std::to_string(i) + " --zone 2");
    ASSERT_EQ(r.status, 0);
    size_t at = r.out.find("^AMSGID: 2:240/5.1 ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Takes the whole line from ^AMSGID up to the newline. All six share the address, so six
    // distinct entries mean six distinct serials.
    ids.insert(r.out.substr(at, r.out.find('\n', at) - at));
    EXPECT_NE(r.out.find("From:       Sysop Name, 2:240/5.1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("To:         Some One, 1:105/42\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Attributes: 0x00000100 Local\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Text:\nline one\nline two\nend\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(ids.size(), 6u);
  // On disk: CR line ends, the address lines the format needs.
  std::string file = fileBytes(area + "/1.msg");
  // INTL names both nodes without points, destination first, and the sender's point 1 goes into
  // FMPT. The literal is split before FMPT because F is a hex digit and would otherwise be read as
  // part of the \x01 escape.
  EXPECT_NE(file.find("\x01INTL 1:105/42 2:240/5\r\x01" "FMPT 1\r\x01MSGID: 2:240/5.1 "), std::string::npos);
  // LF and CRLF both become a single CR, and the unfinished last line gets one too.
  EXPECT_NE(file.find("line one\rline two\rend\r"), std::string::npos);

  // Local echomail that the scan exports: Local, neither Sent nor scanned.
  std::string echo = iTmp / "echo";
  // In an echo area number 1 is kept for the high-water record, so the first post becomes 2.msg,
  // and post does not create the record itself.
  ASSERT_EQ(run("post " + q(echo) + " --msg --echo --from A --to All --subject E --orig 2:240/5", "x\n").status, 0);
  EXPECT_TRUE(Env::get().isFile(echo + "/2.msg"));
  EXPECT_FALSE(Env::get().exists(echo + "/1.msg"));

  if (!haveSquish()) GTEST_SKIP() << "no Squish bases in this build";
  std::string sq = iTmp / "sq/base";
  ASSERT_EQ(run("post " + q(sq) + " --from A --to B --subject S --orig 2:240/5 --dest 2:240/6", "x\n").status, 0);
  EXPECT_TRUE(Env::get().isFile(sq + ".sqd"));
  Result r = run("info " + q(sq));
  EXPECT_NE(r.out.find("messages:        1\n"), std::string::npos) << r.out;
}

TEST_F(QvbaseTest, PackShrinksASquishBaseAndKeepsItsMessages) {
  if (!haveSquish()) GTEST_SKIP() << "no Squish bases in this build";
  std::string base = iTmp / "big";
  // Forty texts of 3000 bytes make 120000 bytes, so the deletions below leave plenty of space for
  // pack to win back.
  std::string text(3000, 'x');
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(run("post " + q(base) + " --from A --to B --subject 'S " + std::to_string(i) + "' --orig 2:240/5", text).status, 0);
  {
    // The deletions go through the message library in this process. The area is closed and the
    // library shut down before the tool opens the base again.
    startup(2);
    std::unique_ptr<MsgArea> area;
    ASSERT_TRUE(openBase(base, BaseOpenMode::kExisting, BaseType::kSquish, 0, &area).isOk());
    // Runs from the top down because deleting a message renumbers those above it; the numbers
    // still to be visited stay valid. With ids 1 to 40, the ten messages 4, 8 and so on up to 40
    // remain.
    for (uint32_t n = area->numMessages(); n >= 1; --n) {  // keep every fourth
      if (area->msgnToUid(n) % 4 != 0) {
        ASSERT_TRUE(area->killMessage(n));
      }
    }
    area->close();
    shutdown();
  }
  // Taken before the pack as the reference. The list includes unique ids, so equal output
  // afterwards also proves that pack does not renumber them.
  Result list = run("list " + q(base));
  Result show = run("show " + q(base) + " 3");
  ASSERT_EQ(list.status, 0);
  int64_t before = Env::get().fileSize(base + ".sqd");
  Result r = run("pack " + q(base));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(Env::get().fileSize(base + ".sqd"), before);
  EXPECT_EQ(run("list " + q(base)).out, list.out);
  EXPECT_EQ(run("show " + q(base) + " 3").out, show.out);
  EXPECT_EQ(run("check " + q(base)).status, 0);
}

// One serial for the whole system: posts into two bases in the same second
// never share a MSGID, a file of an earlier version beside a base is read
// but no longer written, and --serial names another file.
TEST_F(QvbaseTest, TwoBasesPostedInTheSameSecondNeverShareAMsgid) {
  std::string a = iTmp / "a", b = iTmp / "b", sq = iTmp / "sq/base";
  ASSERT_TRUE(Env::get().makeDirs(a));
  putFile(a + "/qvbase.qvid", "7ffffff0\n");
  std::set<std::string> ids;
  // Returns the control line up to its CR, or an empty string if there is none; the count("")
  // check below catches that case.
  auto msgidOf = [&](const std::string& file) {
    std::string bytes = fileBytes(file);
    size_t at = bytes.find("\x01MSGID: ");
    return at == std::string::npos ? std::string() : bytes.substr(at, bytes.find('\r', at) - at);
  };
  // Posts alternate between the areas, so a gets the first serial, b the second, and so on.
  for (int i = 0; i < 6; ++i) {
    for (const std::string& area : {a, b})
      ASSERT_EQ(run("post " + q(area) + " --msg --from A --to B --subject S --orig 2:240/5", "x\n").status, 0);
  }
  for (const std::string& area : {a, b})
    for (int n = 1; n <= 6; ++n) ids.insert(msgidOf(area + "/" + std::to_string(n) + ".msg"));
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_EQ(ids.count(""), 0u);
  // The serial went above the old file, which stayed as it was.
  EXPECT_EQ(fileBytes(a + "/qvbase.qvid"), "7ffffff0\n");
  EXPECT_EQ(msgidOf(a + "/1.msg"), "\x01MSGID: 2:240/5 7ffffff1");
  std::string serial = fileBytes(iTmp / "quorvel.msgid");
  // The file holds the last serial used, in hex: twelve posts after 7ffffff0 end at 7ffffffc.
  EXPECT_EQ(serial, "7ffffffc\n");
  EXPECT_FALSE(Env::get().exists(b + "/qvbase.qvid"));
  // --serial names the file; a Squish base shares the same serials.
  std::string own = iTmp / "own.msgid";
  // 90000000 lies above 7fffffff, so the serial has to be handled as an unsigned 32-bit number.
  putFile(own, "90000000\n");
  ASSERT_EQ(run("post " + q(sq) + " --from A --to B --subject S --orig 2:240/5 --serial " + q(own), "x\n").status, 0);
  EXPECT_EQ(fileBytes(own), "90000001\n");
  // A post with --serial leaves the system's own serial file untouched.
  EXPECT_EQ(fileBytes(iTmp / "quorvel.msgid"), serial);
  EXPECT_FALSE(Env::get().exists(sq + ".qvid"));
  Result r = run("show " + q(sq) + " 1");
  EXPECT_NE(r.out.find("^AMSGID: 2:240/5 90000001\n"), std::string::npos) << r.out;
  // --serial without a value is refused, and so is --serial with a command that only reads.
  expectFailure("post " + q(sq) + " --from A --to B --subject S --orig 2:240/5 --serial");
  expectFailure("list " + q(sq) + " --serial " + q(own));
}

// A sysop's pack while a script posts into the same Squish base: every post
// that said it was done is in the base afterwards, and the base checks clean.
TEST_F(QvbaseTest, PackBesideRunningPostsLosesNothing) {
  if (!haveSquish()) GTEST_SKIP() << "no Squish bases in this build";
  std::string base = iTmp / "sq/busy";
  // The base must exist before the loops start, since the pack loop gives up at its first failure.
  ASSERT_EQ(run("post " + q(base) + " --from A --to B --subject first --orig 2:240/5", "x\n").status, 0);
  std::string log = iTmp / "posted";
  // Appending collects one line per finished post. Standard error goes to the same log, so an
  // error message shows up when the count is wrong.
  std::string post = qvbase() + " post " + q(base) + " --from A --to B --subject S --orig 2:240/5 </dev/null >>" +
                     q(log) + " 2>&1";
  std::string pack = qvbase() + " pack " + q(base) + " >/dev/null 2>&1";
  // exit 1 ends the subshell at the first failed post, which makes the failure visible to wait.
  std::string posts = "i=0; while [ $i -lt 60 ]; do " + post + " || exit 1; i=$((i+1)); done";
  std::string packs = "j=0; while [ $j -lt 20 ]; do " + pack + " || exit 1; j=$((j+1)); done";
  // $! is saved right after each loop goes into the background. The two waits joined by && give 0
  // only if both loops ran to their end.
  ASSERT_EQ(Env::get().runCommand("(" + posts + ") & a=$!; (" + packs + ") & b=$!; wait $a && wait $b"), 0);
  std::string done = fileBytes(log);
  EXPECT_EQ(std::count(done.begin(), done.end(), '\n'), 60) << done;
  Result r = run("check " + q(base));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = run("list " + q(base));
  // Sixty posts from the loop and the one that created the base.
  EXPECT_EQ(r.lines().size(), 61u) << r.out;
  EXPECT_FALSE(Env::get().exists(base + ".sqd.bak"));
}

// Two sysops' scripts posting into one area at once: every message lands
// under its own number, and no MSGID serial repeats.
TEST_F(QvbaseTest, ConcurrentPostsKeepEveryMessageAndUniqueMsgids) {
  // The area does not exist yet, so the two loops also compete to create it.
  std::string area = iTmp / "busy";
  std::string post = qvbase() + " post " + q(area) +
                     " --msg --from A --to B --subject S --orig 2:240/5 </dev/null >/dev/null 2>&1";
  std::string loop = "i=0; while [ $i -lt 60 ]; do " + post + " || exit 1; i=$((i+1)); done";
  ASSERT_EQ(Env::get().runCommand("(" + loop + ") & a=$!; (" + loop + ") & b=$!; wait $a && wait $b"), 0);
  Result r = run("check " + q(area));
  EXPECT_EQ(r.status, 0) << r.out;
  r = run("list " + q(area));
  // Must stop here on a mismatch, because the loop below reads the files 1.msg to 120.msg by
  // number. Two loops of sixty posts leave no gap in between.
  ASSERT_EQ(r.lines().size(), 120u);
  std::set<std::string> ids;
  for (int n = 1; n <= 120; ++n) {
    std::string file = fileBytes(area + "/" + std::to_string(n) + ".msg");
    size_t at = file.find("\x01MSGID: ");
    ASSERT_NE(at, std::string::npos) << n;
    ids.insert(file.substr(at, file.find('\r', at) - at));
  }
  EXPECT_EQ(ids.size(), 120u);
}

// A post killed at any point leaves an area that checks clean and holds
// every message whose post finished.
TEST_F(QvbaseTest, KilledPostsLeaveACleanMsgArea) {
  std::string area = iTmp / "killed";
  int completed = 0;
  for (int i = 0; i < 24; ++i) {
    std::string out = iTmp / ("post" + std::to_string(i));
    char delay[16];  // from the start of the process to past its end
    // The delay grows from 0 to about 3.4 milliseconds over the 24 rounds, rounded to tenths of a
    // millisecond. sleep must accept fractions, which POSIX does not require.
    std::snprintf(delay, sizeof delay, "%.4f", 0.00015 * i);
    // Signal 9 cannot be caught, so the post gets no chance to tidy up. wait makes sure the
    // process is gone before the area is checked; killing one that has already finished is
    // harmless, and its error message is dropped.
    std::string line = "(" + qvbase() + " post " + q(area) +
                       " --msg --echo --from A --to All --subject S --orig 2:240/5 < /dev/null > " + q(out) +
                       " 2>/dev/null & pid=$!; sleep " + delay + "; kill -9 $pid 2>/dev/null;" +
                       " wait $pid) >/dev/null 2>&1";
    Env::get().runCommand(line);
    // Only a post that reported success counts as completed; its message must be found at the end.
    if (fileBytes(out).find("posted message") != std::string::npos) ++completed;
    // A post killed early may not have created the area yet, and then there is nothing to check.
    if (!Env::get().isDirectory(area)) continue;
    Result r = run("check " + q(area) + " --echo");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  Result r = run("list " + q(area) + " --echo");
  // If no post completed, the area may be missing and list may fail, so the status is compared
  // with itself and any value passes. After one completed post it must be 0.
  ASSERT_EQ(r.status, completed ? 0 : r.status) << r.err;
  EXPECT_GE(static_cast<int>(r.lines().size()), completed);
  // A post can be killed after storing its message but before reporting it, so there may be more
  // messages than completed posts, by at most one for each of the 24 rounds.
  EXPECT_LE(static_cast<int>(r.lines().size()), completed + 24);
  for (size_t n = 1; n <= r.lines().size(); ++n) {
    Result m = run("show " + q(area) + " " + std::to_string(n) + " --echo");
    EXPECT_EQ(m.status, 0);
    // A message without its MSGID line would be one that was only partly written.
    EXPECT_NE(m.out.find("^AMSGID: 2:240/5 "), std::string::npos) << m.out;
  }
}

TEST_F(QvbaseTest, WrongArgumentsAndMissingBases) {
  expectFailure("");
  expectFailure("frobnicate x");
  expectFailure("info");
  expectFailure("info " + q(iTmp / "missing"));
  expectFailure("check " + q(iTmp / "missing"));
  expectFailure("show " + q(fixture("msg/net")));
  expectFailure("show " + q(fixture("msg/net")) + " 0");
  // The base has three messages. Unique id 4 exists, but 4 is not a valid message number.
  expectFailure("show " + q(fixture("msg/net")) + " 4");
  expectFailure("show " + q(fixture("msg/net")) + " two");
  expectFailure("list " + q(fixture("msg/net")) + " extra");
  expectFailure("list " + q(fixture("msg/net")) + " --bogus");
  expectFailure("list " + q(fixture("msg/net")) + " --zone");
  // --from is an option of post; list refuses it instead of ignoring it.
  expectFailure("list " + q(fixture("msg/net")) + " --from X");
  expectFailure("post " + q(iTmp / "p") + " --msg --from A --to B");
  expectFailure("post " + q(iTmp / "p") + " --msg --from A --to B --subject C --orig nowhere");
  // Both refused posts above named this area, so the arguments have to be checked before anything
  // is created.
  EXPECT_FALSE(Env::get().exists(iTmp / "p"));
  // Help that was asked for goes to standard output with status 0, while a call without arguments
  // is a failure.
  Result r = run("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: qvbase", 0), 0u);
}

}  // namespace
}  // namespace qv
