#include "msgbase/msgid.h"

#include <gtest/gtest.h>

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
    EXPECT_GT(s, last);
    last = s;
  }
  // A clock set back: the serial still rises above what the file holds.
  ASSERT_TRUE(writeFileAtomically(state, "fffffff0\n"));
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
  uint32_t s = 7;
  Status st = nextMsgIdSerial(state, &s);
  EXPECT_FALSE(st.isOk());
  EXPECT_NE(st.message().find(state), std::string::npos) << st.message();
  EXPECT_EQ(st.sysError(), ENOENT);
  EXPECT_EQ(s, 7u);
}

TEST(MsgIdLine, OriginInItsFullFormAndEightHexDigits) {
  EXPECT_EQ(msgIdLine(NetAddr(2, 240, 5, 0), 0xbadcafe), "\x01MSGID: 2:240/5 0badcafe");
  EXPECT_EQ(msgIdLine(NetAddr(2, 240, 5, 1), 1), "\x01MSGID: 2:240/5.1 00000001");
}

TEST(MessageText, HostLinesBecomeMessageLines) {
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
