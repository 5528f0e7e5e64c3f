// What the system tests share: a fresh directory for each test with the
// system's own directory inside it, and a way to run a built executable
// there with its arguments and environment, capturing what it prints.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tempdir.h"
#include "platform/env.h"

namespace qv::systest {

struct RunResult {
  int exitCode = -1;  // -1: could not be started or killed by a signal
  std::string out;    // standard output
  std::string err;    // standard error
};

// A built executable of this tree (quorvel, qvbase, qvpkt).
inline std::string binary(const std::string& name) { return std::string(QV_BIN_DIR) + "/" + name; }

// Runs program with args in workDir. The environment is emptied except for
// PATH and the "NAME=value" entries of env, so a QUORVEL of the caller's
// never leaks in. Output goes through files under outDir.
inline RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir, const std::string& outDir,
                            const std::vector<std::string>& env = {}) {
  // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on " " + string.
  std::string line = "exec env -i PATH=/usr/local/bin:/usr/bin:/bin";
  // Arguments are quoted as they are, options included (shellQuote would
  // turn "--from" into "./--from").
  auto word = [&line](const std::string& w) {
    line += " '";
    for (char c : w) {
      if (c == '\'') line += "'\\''";
      else line += c;
    }
    line += '\'';
  };
  for (const std::string& e : env) word(e);
  word(program);
  for (const std::string& a : args) word(a);
  const std::string out = joinPath(outDir, "stdout.txt");
  const std::string err = joinPath(outDir, "stderr.txt");
  line += " >";
  line += shellQuote(out);
  line += " 2>";
  line += shellQuote(err);
  RunResult r;
  r.exitCode = Env::host().runCommand(line, workDir);
  readWholeFile(out, &r.out);
  readWholeFile(err, &r.err);
  Env::host().remove(out);
  Env::host().remove(err);
  return r;
}

// A fixture with a fresh directory: root() holds the captured output, dir()
// is the system's directory where the program runs.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(iRoot.path().empty());
    ASSERT_TRUE(Env::host().makeDir(iDir));
  }

  const std::string& root() const { return iRoot.path(); }
  const std::string& dir() const { return iDir; }
  std::string path(const std::string& name) const { return joinPath(iDir, name); }

  void put(const std::string& name, const std::string& content) {
    std::string folder, file;
    splitPath(path(name), &folder, &file);
    ASSERT_TRUE(Env::host().makeDirs(folder)) << name;
    auto f = Env::host().open(path(name), OpenMode::kTruncate);
    ASSERT_TRUE(f) << name;
    ASSERT_TRUE(f->write(content.data(), content.size()));
    ASSERT_TRUE(f->close());
  }
  // The file's content, "" when it is missing.
  std::string get(const std::string& name) const {
    std::string s;
    readWholeFile(path(name), &s);
    return s;
  }
  bool exists(const std::string& name) const { return Env::host().exists(path(name)); }

  // quorvel with these words in dir().
  RunResult quorvel(const std::vector<std::string>& words, const std::vector<std::string>& env = {}) {
    return runProgram(binary("quorvel"), words, iDir, iRoot.path(), env);
  }

 private:
  test::TempDir iRoot{"qv-system"};
  std::string iDir = iRoot / "sys";
};

}  // namespace qv::systest
