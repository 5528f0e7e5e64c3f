/*
 * Checks when warnLinkNotNeeded warns, and that one call feeds both the console and the log.
 * Stdout is captured around each call and the log through a CapturedLog.
 */
#include "run/driver.h"

#include <gtest/gtest.h>

#include <string>

#include "common/logsink.h"
#include "log/log.h"

namespace qv::test {
namespace {

const char kWarning[] = "Linken der Messages ist nicht explizit nötig.";

TEST(LinkWarningTest, LinkWarningOnlyAfterTossWithLinkOnTheFly) {
  // Only linking on the fly without linkAll warns; the other three combinations must stay silent
  // in both places.
  struct Case {
    bool linkOnTheFly, linkAll, warned;
  } cases[] = {{false, true, false}, {false, false, false}, {true, true, false}, {true, false, true}};
  for (const Case& c : cases) {
    CapturedLog log;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(warnLinkNotNeeded(c.linkOnTheFly, c.linkAll), c.warned);
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, c.warned ? std::string(kWarning) + "\n" : "");
    EXPECT_EQ(log.text(), c.warned ? std::string(kWarning) + "\n" : "");
  }
}

TEST(LinkWarningTest, LinkWarningIsALevelOneLine) {
  CapturedLog log;
  // At level 0 the line is kept out of the log, yet the console still shows it.
  setLogLevel(0);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(warnLinkNotNeeded(true, false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kWarning) + "\n");
  setLogLevel(9);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace qv::test
