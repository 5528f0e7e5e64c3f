// cmake --install into a fresh prefix puts the programs, their pages and the
// example system where the README says, and the demo's run works from
// there with the installed programs alone.
#include <gtest/gtest.h>

#include <string>

#include "common/tempdir.h"
#include "docs/docstest.h"

namespace qv::test {
namespace {

TEST(InstallTest, TheDemoRunsFromAFreshPrefix) {
  TempDir dir("qv-install");
  const std::string prefix = dir / "p";
  ShellRun install = runShell("cmake --install " + shellQuote(QV_BIN_DIR) + " --prefix " + shellQuote(prefix),
                              dir.path(), dir / "install.out");
  ASSERT_EQ(install.exitCode, 0) << install.output;

  struct Installed {
    const char* path;
    bool executable;
  };
  const Installed files[] = {
      {"bin/quorvel", true},
      {"bin/qvbase", true},
      {"bin/qvpkt", true},
      {"bin/qvgen", true},
      {"share/man/man1/quorvel.1", false},
      {"share/man/man1/qvbase.1", false},
      {"share/man/man1/qvpkt.1", false},
      {"share/man/man1/qvgen.1", false},
      {"share/doc/quorvel/configuration.md", false},
      {"share/doc/quorvel/running.md", false},
      {"share/doc/quorvel/examples/run-demo", false},
      {"share/doc/quorvel/examples/system/QUORVEL.CFG", false},
      {"share/doc/quorvel/examples/system/areas.cfg", false},
  };
  for (const Installed& f : files) {
    const std::string path = joinPath(prefix, f.path);
    EXPECT_TRUE(Env::host().exists(path)) << f.path;
    if (f.executable) {
      EXPECT_EQ(Env::host().runCommand("test -x " + shellQuote(path)), 0) << f.path;
    }
  }

  // The demo with the installed programs, nothing of the build on its path.
  const std::string demo = joinPath(prefix, "share/doc/quorvel/examples/run-demo");
  ShellRun run = runShell("env -i PATH=/usr/bin:/bin HOME=" + shellQuote(dir.path()) + " sh " + shellQuote(demo) +
                              " " + shellQuote(joinPath(prefix, "bin")),
                          dir.path(), dir / "demo.out");
  removeDemoFolders(run.output);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Demo system in /tmp/quorvel-demo."), std::string::npos) << run.output;
  // What the toss stored and logged, and what it forwarded.
  EXPECT_NE(run.output.find("Toss: packets "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("AREA:FIDO.TEST"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace qv::test
