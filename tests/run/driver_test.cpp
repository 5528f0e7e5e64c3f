#include <string>

#include "log/logfixture.h"
#include "run/driver.h"

namespace qv::test {
namespace {

const char kWarning[] = "Linken der Messages ist nicht explizit nötig.";

class LinkWarningTest : public LogTest {};

TEST_F(LinkWarningTest, LinkWarningOnlyAfterTossWithLinkOnTheFly) {
  struct Case {
    bool linkOnTheFly, linkAll, warned;
  } cases[] = {{false, true, false}, {false, false, false}, {true, true, false}, {true, false, true}};
  for (const Case& c : cases) {
    Env::host().remove(path("QUORVEL.LOG"));
    open();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(warnLinkNotNeeded(c.linkOnTheFly, c.linkAll), c.warned);
    std::string console = ::testing::internal::GetCapturedStdout();
    closeLog();
    EXPECT_EQ(console, c.warned ? std::string(kWarning) + "\n" : "");
    EXPECT_EQ(get("QUORVEL.LOG"), c.warned ? std::string(" 05-Mar-2026 14:03:09  ") + kWarning + "\n" : "");
  }
}

TEST_F(LinkWarningTest, LinkWarningIsALevelOneLine) {
  setLogLevel(0);
  open();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(warnLinkNotNeeded(true, false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kWarning) + "\n");
  closeLog();
  EXPECT_EQ(get("QUORVEL.LOG"), "");
}

}  // namespace
}  // namespace qv::test
