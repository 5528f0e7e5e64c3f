/*
 * Checks the serial numbers drawn from a small state file, the MSGID line built from such a
 * number, and the conversion of host text to message lines. The serial tests work on files in
 * temporary directories and look at the returned number, at the bytes left on disk, or at both.
 * Where an exact clock value or a simulated kill matters, a ClockEnv is installed through
 * ScopedEnv for the length of a scope, and calls made in that scope see its time and its QUORVEL
 * value.
 */
#include "msgbase/msgid.h"

#include <gtest/gtest.h>

#include "common/killpoints.h"
#include "common/tempdir.h"
#include "msgbase/msgtext.h"
#include "platform/env.h"

namespace qv {
namespace {

TEST(MsgIdSerial, NeverRepeatsAndNeverGoesBack) {
  test::TempDir tmp;
  std::string state = tmp / "base.qvid";
  uint32_t last = 0;
  for (int i = 0; i < 5; ++i) {  // within one second
    uint32_t s = 0;
    ASSERT_TRUE(nextMsgIdSerial(state, &s).isOk());
    // With last starting at 0, the first pass also demands a nonzero serial.
    EXPECT_GT(s, last);
    last = s;
  }
  // A clock set back: the serial still rises above what the file holds.
  ASSERT_TRUE(writeFileAtomically(state, "fffffff0\n"));
  // fffffff0 is far above the present time in seconds, so the stored value plus one wins over the
  // clock.
  uint32_t s = 0;
  ASSERT_TRUE(nextMsgIdSerial(state, &s).isOk());
  EXPECT_EQ(s, 0xfffffff1u);
  // At the top the count starts again above 0, never at 0.
  ASSERT_TRUE(writeFileAtomically(state, "ffffffff\n"));
  ASSERT_TRUE(nextMsgIdSerial(state, &s).isOk());
  EXPECT_NE(s, 0u);
}

TEST(MsgIdSerial, AStateFileThatCannotBeMadeIsAFailureNamingIt) {
  test::TempDir tmp;
  std::string state = tmp / "missing/dir/base.qvid";
  // The 7 is a marker: a failed call must leave the caller's variable as it was.
  uint32_t s = 7;
  Status st = nextMsgIdSerial(state, &s);
  EXPECT_FALSE(st.isOk());
  EXPECT_NE(st.message().find(state), std::string::npos) << st.message();
  EXPECT_EQ(st.sysError(), ENOENT);
  EXPECT_EQ(s, 7u);
}

// A clock that stands still unless told otherwise, and a QUORVEL variable.
class ClockEnv : public test::KillEnv {
 public:
  using KillEnv::KillEnv;
  std::time_t now() override { return iNow; }
  bool getEnv(const std::string& name, std::string* value) override {
    // An empty iQuorvel counts as unset, and so does every other variable name, so the real
    // environment cannot leak into a test.
    if (name != "QUORVEL" || iQuorvel.empty()) return false;
    if (value) *value = iQuorvel;
    return true;
  }
  std::time_t iNow = 1700000000;
  std::string iQuorvel;
};

std::string bytesOf(const std::string& path) {
  std::string s;
  readWholeFile(path, &s);
  return s;
}

TEST(MsgIdSerial, TheFileLivesBesideTheConfiguration) {
  ClockEnv env;
  ScopedEnv use(env);
  EXPECT_EQ(msgIdSerialFile(), "quorvel.msgid");
  env.iQuorvel = "/etc/fido/quorvel.cfg";
  // The directory of the configuration file is kept and only the file name is replaced; without a
  // directory the result is a bare relative name.
  EXPECT_EQ(msgIdSerialFile(), "/etc/fido/quorvel.msgid");
  env.iQuorvel = "quorvel.cfg";
  EXPECT_EQ(msgIdSerialFile(), "quorvel.msgid");
}

TEST(MsgIdSerial, RisesInOneSecondAfterTheClockGoesBackAndAboveOldFiles) {
  test::TempDir dir("qv-msgid");
  ClockEnv env;
  ScopedEnv use(env);
  std::string file = dir / "quorvel.msgid";
  uint32_t a = 0, b = 0, c = 0, d = 0;
  ASSERT_TRUE(nextMsgIdSerial(file, &a));
  EXPECT_EQ(a, 1700000000u);
  // 1700000000 is 6553f100 in hex, and the file holds it as eight digits and a newline.
  EXPECT_EQ(bytesOf(file), "6553f100\n");
  ASSERT_TRUE(nextMsgIdSerial(file, &b));
  EXPECT_EQ(b, a + 1);  // the same second
  env.iNow -= 3600;     // the clock set back
  ASSERT_TRUE(nextMsgIdSerial(file, &c));
  EXPECT_EQ(c, b + 1);
  // A file an earlier version kept beside a base: read, never written.
  std::string old = dir / "base.qvid";
  ASSERT_TRUE(writeFileAtomically(old, "70000000\n"));
  ASSERT_TRUE(nextMsgIdSerial(file, &d, {old, dir / "missing.qvid"}));
  // 0x70000000 is 1879048192, above both the clock and the serial in the main file, so the old
  // file decides. The missing second one is no error.
  EXPECT_EQ(d, 0x70000001u);
  EXPECT_EQ(bytesOf(old), "70000000\n");
  EXPECT_EQ(bytesOf(file), "70000001\n");
  // A longer old content is cut back after the new value is in.
  ASSERT_TRUE(writeFileAtomically(file, "70000005 and more that some editor left\n"));
  ASSERT_TRUE(nextMsgIdSerial(file, &d));
  EXPECT_EQ(d, 0x70000006u);
  EXPECT_EQ(bytesOf(file), "70000006\n");
}

TEST(MsgIdSerial, AKilledWriterNeverLetsTheSerialGoDown) {
  test::TempDir dir("qv-msgid");
  std::string file = dir / "quorvel.msgid";
  const char* before = "7fffff00 old text that is longer\n";
  int n = 0;
  {
    // Written before the ClockEnv is installed, so that this write is not among the changes
    // counted. The text is longer than the nine bytes of a new value, which makes the call cut the
    // file as well.
    ASSERT_TRUE(writeFileAtomically(file, before));
    ClockEnv count;
    ScopedEnv use(count);
    uint32_t serial = 0;
    ASSERT_TRUE(nextMsgIdSerial(file, &serial));
    n = count.changes();
  }
  EXPECT_GE(n, 2);
  // One run for each change counted above, so that every gap between two changes is tried as the
  // point of death.
  for (int k = 1; k <= n; ++k) {
    SCOPED_TRACE("killed before change " + std::to_string(k));
    ASSERT_TRUE(writeFileAtomically(file, before));
    {
      ClockEnv env(k, test::KillEnv::Mode::Kill);
      ScopedEnv use(env);
      uint32_t serial = 0;
      (void)nextMsgIdSerial(file, &serial);
    }
    std::string text = bytesOf(file);
    // Guards the parse below, since std::stoul throws when it finds no digits.
    ASSERT_GE(text.size(), 8u);
    EXPECT_GE(std::stoul(text.substr(0, 8), nullptr, 16), 0x7fffff00ul) << text;
    // A fresh environment without a kill plays the next process, which must carry on from whatever
    // the killed one left.
    ClockEnv after;
    ScopedEnv use(after);
    uint32_t next = 0;
    ASSERT_TRUE(nextMsgIdSerial(file, &next));
    EXPECT_GT(next, 0x7fffff00u);
  }
}

TEST(MsgIdSerial, ADirectoryIsNoStateFile) {
  test::TempDir dir("qv-msgid");
  ASSERT_TRUE(Env::get().makeDir(dir / "adir"));
  uint32_t serial = 0;
  Status st = nextMsgIdSerial(dir / "adir", &serial);
  EXPECT_FALSE(st);
  EXPECT_NE(st.message().find(dir / "adir"), std::string::npos) << st.message();
}

TEST(MsgIdLine, OriginInItsFullFormAndEightHexDigits) {
  // Point 0 is left out of the address, and the seven digits of badcafe are padded to eight.
  EXPECT_EQ(msgIdLine(NetAddr(2, 240, 5, 0), 0xbadcafe), "\x01MSGID: 2:240/5 0badcafe");
  EXPECT_EQ(msgIdLine(NetAddr(2, 240, 5, 1), 1), "\x01MSGID: 2:240/5.1 00000001");
}

TEST(MessageText, HostLinesBecomeMessageLines) {
  // Each line ends in a single \r, even an unterminated last one, while empty input stays empty.
  // The NUL case passes its length because the literal would otherwise end at the NUL.
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"one\ntwo\n", "one\rtwo\r"},
      {"one\r\ntwo", "one\rtwo\r"},
      {"one\r", "one\r"},
      {"\n\n", "\r\r"},
      {std::string("a\0b\n", 4), "ab\r"},
      {"no end", "no end\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageTextFromLines(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv
