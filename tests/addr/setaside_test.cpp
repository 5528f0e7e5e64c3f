// The set-aside rules of the inbound and of the work directory, walked by
// the one set-aside helper: each name in turn, never replacing a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addr/filenames.h"
#include "common/files.h"
#include "common/tempdir.h"
#include "platform/freename.h"

namespace qv {
namespace {

// The names of a rule for path, from the first to the last.
std::vector<std::string> sequence(const AsideRule& rule, const std::string& path) {
  std::vector<std::string> names;
  for (int n = 0; !rule(path, n).empty(); ++n) names.push_back(rule(path, n));
  return names;
}

TEST(SetAside, EachRuleInTurnUntilNoNameIsLeft) {
  struct Case {
    const char* what;
    AsideRule rule;
    const char* file;
    // Its names at places 0, 1, 9, 10 and 99, the last.
    std::vector<const char*> expected;
  } cases[] = {
      {"inbound", inboundAsideName, "00000003.pkt",
       {"00000003.BAD", "00000003.BA1", "00000003.BA9", "00000003.B10", "00000003.B99"}},
      {"work", workAsideName, "6955b900.OUT",
       {"6955b900.OUT.bad", "6955b900.OUT.1.bad", "6955b900.OUT.9.bad", "6955b900.OUT.10.bad", "6955b900.OUT.99.bad"}},
  };
  const size_t places[] = {0, 1, 9, 10, 99};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string file = dir / c.file;
    std::vector<std::string> names = sequence(c.rule, file);
    ASSERT_EQ(names.size(), 100u);
    for (size_t k = 0; k < c.expected.size(); ++k) EXPECT_EQ(names[places[k]], dir / c.expected[k]);

    // Each one taken in turn: the file goes to the next.
    for (size_t i = 0; i < 12; ++i) {
      test::writeBytes(file, "packet " + std::to_string(i));
      std::string to;
      ASSERT_TRUE(moveAside(file, c.rule, &to).isOk());
      EXPECT_EQ(to, names[i]);
      EXPECT_EQ(test::readBytes(to), "packet " + std::to_string(i));
    }
    // All hundred taken: nothing is replaced, the file stays.
    for (size_t i = 12; i < names.size(); ++i) test::writeBytes(names[i], "older");
    test::writeBytes(file, "last");
    std::string to;
    EXPECT_EQ(moveAside(file, c.rule, &to).code(), Status::Code::kExists);
    EXPECT_EQ(test::readBytes(file), "last");
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(test::readBytes(names[i]), "packet " + std::to_string(i));
    for (size_t i = 12; i < names.size(); ++i) EXPECT_EQ(test::readBytes(names[i]), "older");
  }
}

TEST(SetAside, AnInboundFileWithoutAnExtensionStaysWhereItIs) {
  test::TempDir dir;
  test::writeBytes(dir / "README", "text");
  std::string to;
  EXPECT_EQ(moveAside(dir / "README", inboundAsideName, &to).code(), Status::Code::kInvalid);
  EXPECT_EQ(test::readBytes(dir / "README"), "text");
}

}  // namespace
}  // namespace qv
