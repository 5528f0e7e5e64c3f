// The README's getting-started commands, run as they stand in a fresh copy
// of the tree with a fresh home: every ```sh block of the README in order,
// all but the test command itself (which is the run this test is part of).
// So the README cannot drift from what works.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tempdir.h"
#include "docs/docstest.h"

namespace qv::test {
namespace {

const char* const kTestCommand = "make test";

// A line of a block without its comment and the spaces around it.
std::string command(const std::string& line) {
  std::string text = line.substr(0, line.find('#'));
  size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The set-up is the README's first block, the two commands alone.
TEST(ReadmeTest, TheSetUpComesFirstAndCiRunsItsTestCommand) {
  const std::vector<std::string> blocks = shellBlocks(sourceText("README.md"));
  ASSERT_FALSE(blocks.empty());
  std::vector<std::string> setUp;
  for (const std::string& line : splitLines(blocks.front())) {
    if (!command(line).empty()) setUp.push_back(command(line));
  }
  EXPECT_EQ(setUp, (std::vector<std::string>{"make demo", kTestCommand}));
  bool inCi = false;
  for (const std::string& line : splitLines(sourceText(".ci/run"))) inCi |= command(line) == kTestCommand;
  EXPECT_TRUE(inCi) << ".ci/run does not run '" << kTestCommand << "'";
}

TEST(ReadmeTest, TheGettingStartedCommandsWorkInAFreshCopy) {
  const std::vector<std::string> blocks = shellBlocks(sourceText("README.md"));
  ASSERT_GE(blocks.size(), 3u);
  std::string script = "set -e\n";
  for (const std::string& block : blocks) {
    for (const std::string& line : splitLines(block)) {
      if (command(line) != kTestCommand) script += line + "\n";
    }
  }

  TempDir dir("qv-readme");
  const std::string tree = dir / "quorvel";
  const std::string home = dir / "home";
  ASSERT_TRUE(Env::host().makeDir(tree));
  ASSERT_TRUE(Env::host().makeDir(home));
  // The tree as a fresh clone has it: no build folders.
  ShellRun copy = runShell("tar -C " + shellQuote(QV_SOURCE_DIR) +
                               " --exclude=./.git --exclude='./build*' -cf - . | tar -C " + shellQuote(tree) + " -xf -",
                           dir.path(), dir / "copy.out");
  ASSERT_EQ(copy.exitCode, 0) << copy.output;
  writeBytes(dir / "readme.sh", script);

  // Four jobs, so that the build beside the rest of the suite stays fair.
  ShellRun run = runShell("HOME=" + shellQuote(home) + " JOBS=4 sh " + shellQuote(dir / "readme.sh"), tree,
                          dir / "readme.out");
  removeDemoFolders(run.output);
  ASSERT_EQ(run.exitCode, 0) << script << "\n---\n" << run.output;

  // What the blocks say they leave behind.
  for (const char* path : {"quorvel/bin/quorvel", "quorvel/share/man/man1/quorvel.1",
                           "quorvel/share/doc/quorvel/examples/system/QUORVEL.CFG", "fido/msgbase/myecho.sqd",
                           "fido/out/139c0003.flo"}) {
    EXPECT_TRUE(Env::host().exists(joinPath(home, path))) << path << "\n" << run.output;
  }
  EXPECT_NE(run.output.find("Toss: packets 1, echomail 2,"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Listed '"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace qv::test
