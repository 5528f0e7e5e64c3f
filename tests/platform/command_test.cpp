#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "dirtest.h"

namespace qv {
namespace {

class CommandTest : public test::TempDirTest {
 protected:
  // A child program that writes the count of its arguments and each of them
  // ended by a NUL into the file named by its first argument.
  void SetUp() override {
    TempDirTest::SetUp();
    // shift drops the output name, so $# counts the words under test alone. A NUL ends each word
    // because a word may hold newlines; an empty word gives 1, a newline and one NUL, while no
    // word gives just 0 and a newline.
    put("argdump", "#!/bin/sh\nout=\"$1\"; shift\n{ printf '%s\\n' \"$#\"; for a; do printf '%s\\0' \"$a\"; done; } > \"$out\"\n");
    ASSERT_TRUE(Env::host().setFileMode(path("argdump"), 0755));
  }
  std::vector<std::string> argsOf(const std::string& file) {
    std::string data = get(file);
    std::vector<std::string> args;
    size_t nl = data.find('\n');
    // No newline means the script did not get as far as its output; the marker equals none of the
    // expected words.
    if (nl == std::string::npos) return {"<no output>"};
    size_t count = std::stoul(data.substr(0, nl));
    size_t pos = nl + 1;
    while (pos < data.size()) {
      size_t end = data.find('\0', pos);
      if (end == std::string::npos) break;
      args.push_back(data.substr(pos, end - pos));
      pos = end + 1;
    }
    EXPECT_EQ(args.size(), count);
    return args;
  }
};

TEST_F(CommandTest, QuotedWordArrivesAsOneUnchangedArgument) {
  Env& env = Env::host();
  put("x", "must survive");
  // A word that begins with a dash gets ./ in front, so that a program takes it as a file name and
  // not as an option; /abs/-name begins with a slash and stays as it is.
  struct Case {
    const char *word, *arrives;
  } cases[] = {
      {"'; rm -rf x; '", "'; rm -rf x; '"},
      {"$(rm x)", "$(rm x)"},
      {"`rm x`", "`rm x`"},
      {"two  spaces and\ttab", "two  spaces and\ttab"},
      {"> x", "> x"},
      {"a'b\"c\\d", "a'b\"c\\d"},
      {"'", "'"},
      {"''", "''"},
      {"", ""},
      {"*", "*"},
      {"$HOME ${x} !1 ; & | < \n newline", "$HOME ${x} !1 ; & | < \n newline"},
      {"'; rm -rf x; ' $(rm x) `rm x` > x", "'; rm -rf x; ' $(rm x) `rm x` > x"},
      {"-rf", "./-rf"},
      {"--help x", "./--help x"},
      {"-'$(rm x)'", "./-'$(rm x)'"},
      {"/abs/-name", "/abs/-name"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string out = "out" + std::to_string(n++);
    // out0, out1 and so on are relative, as is x in the words, so they resolve in dir(), the
    // command's working directory. An rm that the shell carried out would hit the real x.
    std::string line = shellQuote(path("argdump")) + " " + shellQuote(out) + " " + shellQuote(c.word);
    ASSERT_EQ(env.runCommand(line, dir()), 0) << line;
    EXPECT_EQ(argsOf(out), std::vector<std::string>{c.arrives}) << line;
    EXPECT_EQ(get("x"), "must survive") << line;
  }
  // Nothing but the outputs was made by the shell.
  for (const DirEntry& e : env.listDir(dir()))
    EXPECT_TRUE(e.name == "x" || e.name == "argdump" || e.name.rfind("out", 0) == 0) << e.name;
}

TEST_F(CommandTest, ExitStatus) {
  Env& env = Env::host();
  // $$ is the shell itself, so the signal ends the process that runCommand waits for. 127 is the
  // shell's own status for a command it cannot find.
  struct Case {
    const char* line;
    int status;
  } cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"false", 1},
      {"kill -KILL $$", -1},  // killed by a signal
      {"kill -TERM $$", -1},
      {"no-such-command-here 2>/dev/null", 127},
  };
  for (const Case& c : cases) EXPECT_EQ(env.runCommand(c.line), c.status) << c.line;
  // A working directory that cannot be entered: the command never starts.
  EXPECT_EQ(env.runCommand("echo started > " + shellQuote(path("started")), path("nowhere")), -1);
  EXPECT_FALSE(env.exists(path("started")));
}

TEST_F(CommandTest, StandardInputIsNull) {
  Env& env = Env::host();
  // read fails at once at end of file; on an inherited terminal it would wait for a line.
  std::string line = "if read line; then echo got; else echo eof; fi > " + shellQuote(path("r"));
  ASSERT_EQ(env.runCommand(line), 0);
  EXPECT_EQ(get("r"), "eof\n");
  ASSERT_EQ(env.runCommand("readlink /proc/self/fd/0 > " + shellQuote(path("stdin"))), 0);
  EXPECT_EQ(get("stdin"), "/dev/null\n");
}

TEST_F(CommandTest, WorkingDirectoryIsTheChildsOnly) {
  Env& env = Env::host();
  ASSERT_TRUE(env.makeDir(path("work")));
  std::string before = env.currentDir();
  ASSERT_EQ(env.runCommand("pwd > here", path("work")), 0);
  EXPECT_EQ(get("work/here"), path("work") + "\n");
  EXPECT_EQ(env.currentDir(), before);
  ASSERT_EQ(env.runCommand("pwd > " + shellQuote(path("there"))), 0);
  EXPECT_EQ(get("there"), before + "\n");
}

TEST_F(CommandTest, ChildInheritsNoOpenFile) {
  Env& env = Env::host();
  put("secret.sqd", "x");
  auto f = env.open(path("secret.sqd"), OpenMode::kReadWrite);
  ASSERT_TRUE(f);
  // $$ is the shell that runCommand started, and f is still open here, so an inherited descriptor
  // would be listed.
  ASSERT_EQ(env.runCommand("ls -l /proc/$$/fd > " + shellQuote(path("fds"))), 0);
  std::string fds = get("fds");
  EXPECT_EQ(fds.find("secret.sqd"), std::string::npos) << fds;
  // Nor the pipe through which a child reports a failed start: every pipe
  // the child holds was open in this process before.
  std::set<std::string> ours;
  for (int fd = 0; fd < 4096; ++fd) {
    char link[64], target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) ours.insert(std::string(target, static_cast<size_t>(n)));
  }
  // Cuts out each pipe:[number], brackets included. The child may rightly hold a pipe, for example
  // when the output of the tests goes into one.
  for (size_t pos = fds.find("pipe:["); pos != std::string::npos; pos = fds.find("pipe:[", pos + 1)) {
    std::string pipe = fds.substr(pos, fds.find(']', pos) + 1 - pos);
    EXPECT_TRUE(ours.count(pipe)) << pipe << " in\n" << fds;
  }
}

TEST_F(CommandTest, LimitedCommandsEndWithTheirWholeGroup) {
  Env& env = Env::host();
  const std::string mark = shellQuote(path("mark"));
  CommandLimits none;
  EXPECT_TRUE(env.runLimitedCommand("true", "", none).isOk());
  Status st = env.runLimitedCommand("exit 1", "", none);
  EXPECT_FALSE(st.isOk());
  EXPECT_EQ(st.message(), "the command exited with status 1");
  EXPECT_FALSE(env.runLimitedCommand("kill -KILL $$", "", none).isOk());
  EXPECT_FALSE(env.runLimitedCommand("true", path("nowhere"), none).isOk());

  // No terminal to ask on, nothing to read.
  ASSERT_TRUE(env.runLimitedCommand("{ readlink /proc/self/fd/0; (: </dev/tty) 2>/dev/null && echo tty || echo none; } > " +
                                        mark,
                                    "", none)
                  .isOk());
  EXPECT_EQ(get("mark"), "/dev/null\nnone\n");
  env.remove(path("mark"));

  // Past the timeout the command and what it started are killed at once:
  // long before the command's own five seconds, however busy the machine
  // (the child would write the mark that is looked for below).
  CommandLimits quick;
  quick.timeoutMs = 200;
  auto t0 = std::chrono::steady_clock::now();
  st = env.runLimitedCommand("(sleep 1; echo late > " + mark + ") & sleep 5", "", quick);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(st.code(), Status::Code::kBusy) << st.message();
  EXPECT_LT(took, std::chrono::seconds(4));
  // A background child left by a command that ended in time goes too (a
  // timeout that a busy machine's start of the shell cannot reach).
  CommandLimits ample;
  ample.timeoutMs = 60000;
  EXPECT_TRUE(env.runLimitedCommand("(sleep 1; echo late > " + mark + ") &", "", ample).isOk());
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_FALSE(env.exists(path("mark")));

  // A directory that grows past its limit stops the command. The writer
  // pauses between its pieces, so that going from the limit to four times
  // it takes seconds even when every step of the watch comes late.
  ASSERT_TRUE(env.makeDir(path("x")));
  CommandLimits small;
  small.watchDir = path("x");
  small.maxBytes = 1 << 20;
  small.timeoutMs = 120000;
  st = env.runLimitedCommand("while :; do head -c 65536 /dev/zero >> big; sleep 0.05; done", path("x"), small);
  EXPECT_EQ(st.code(), Status::Code::kNoSpace) << st.message();
  EXPECT_LT(env.fileSize(path("x/big")), 4 << 20);
  small.maxBytes = 4 << 20;
  EXPECT_TRUE(env.runLimitedCommand("head -c 65536 /dev/zero > small", path("x"), small).isOk());
}

}  // namespace
}  // namespace qv
