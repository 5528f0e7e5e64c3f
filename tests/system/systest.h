// What the system tests share: a fresh directory for each test with the
// system's own directory inside it, a way to run a built executable there
// with its arguments and environment, capturing what it prints, and a run
// of quorvel in a forked child that stops at a chosen file-changing call.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/killpoints.h"
#include "common/packetreader.h"
#include "common/tempdir.h"
#include "packet/pktmsg.h"
#include "platform/env.h"
#include "run/driver.h"

namespace qv::systest {

// A tossing system at 2:240/1 with its inbounds, outbound, net and bad
// areas, and the links 2:240/5 and 2:240/7; each test adds its own lines.
inline constexpr char kTossSystem[] =
    "Address 2:240/1\n"
    "inbound in\n"
    "secinbound secin\n"
    "outbound out\n"
    "loglevel 2\n"
    "PacketPause 0\n"
    "LinkOnTheFly\n"
    "squishcache\n"
    "NETAREA NETMAIL msg/netmail -$\n"
    "BADAREA BAD msg/bad -$\n"
    "Node 2:240/5 -pwd:SECRET\n"
    "Node 2:240/7 -pwd:OTHER\n";
// A system at 2:240/1 that exports local mail, with its outbound, net area
// and the links 2:240/6 and 2:241/1.3 (a point); each test adds its own
// lines.
inline constexpr char kScanSystem[] =
    "Address 2:240/1\n"
    "outbound out\n"
    "loglevel 2\n"
    "NETAREA NETMAIL msg/netmail -$\n"
    "Node 2:240/6\n"
    "Node 2:241/1.3\n";
// The zip archiver, for bundles made and unpacked.
inline constexpr char kZipArchiver[] =
    "ARCHIVER ZIP\n"
    "  IDENT 0,504b0304\n"
    "  ADD zip -j -q %a %f\n"
    "  EXTRACT unzip -o -j -qq %a\n"
    "End\n";

struct RunResult {
  int exitCode = -1;  // -1: could not be started or killed by a signal
  std::string out;    // standard output
  std::string err;    // standard error
};

// A built executable of this tree (quorvel, qvbase, qvpkt).
inline std::string binary(const std::string& name) { return std::string(QV_BIN_DIR) + "/" + name; }

// How a program is started beyond its arguments: limits set first (shell
// commands such as "ulimit -f 0; trap '' XFSZ"; an ignored signal stays
// ignored across exec), as an unprivileged user, under a time limit that
// turns a hang into a failure.
struct RunWrap {
  std::string setup;
  bool unprivileged = false;  // nobody:nogroup, through setpriv
  int timeoutSeconds = 0;     // 0: none; a run killed by it exits 124
  // Standard output through a pipe rather than into a file, so that a limit
  // on the size of files does not hold back the console as well.
  bool consoleThroughPipe = false;
};

// True when the tests may run a program as nobody:nogroup (as root, with
// setpriv at hand); the permission cases skip otherwise.
inline bool canRunUnprivileged() {
  static const bool can =
      Env::host().runCommand("setpriv --reuid=nobody --regid=nogroup --clear-groups true >/dev/null 2>&1") == 0;
  return can;
}

// Runs program with args in workDir. The environment is emptied except for
// PATH and the "NAME=value" entries of env, so a QUORVEL of the caller's
// never leaks in. Output goes through files under outDir.
inline RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir, const std::string& outDir,
                            const std::vector<std::string>& env = {}, const RunWrap& wrap = RunWrap()) {
  // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on " " + string.
  std::string cmd;
  if (wrap.timeoutSeconds > 0) {
    cmd += "timeout ";
    cmd += std::to_string(wrap.timeoutSeconds);
    cmd += ' ';
  }
  if (wrap.unprivileged) cmd += "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  cmd += "env -i PATH=/usr/local/bin:/usr/bin:/bin";
  // Arguments are quoted as they are, options included (shellQuote would
  // turn "--from" into "./--from").
  auto word = [&cmd](const std::string& w) {
    cmd += " '";
    for (char c : w) {
      if (c == '\'') cmd += "'\\''";
      else cmd += c;
    }
    cmd += '\'';
  };
  for (const std::string& e : env) word(e);
  word(program);
  for (const std::string& a : args) word(a);
  const std::string out = joinPath(outDir, "stdout.txt");
  const std::string err = joinPath(outDir, "stderr.txt");
  std::string line;
  const char* kExitMark = "\nexit status ";
  if (wrap.consoleThroughPipe) {
    // The status comes after the output, through the same pipe.
    line = "( ";
    line += wrap.setup.empty() ? ":" : wrap.setup;
    line += "; ";
    line += cmd;
    line += "; printf '";
    line += "\\nexit status %d' $? ) 2>";
    line += shellQuote(err);
    line += " | cat >";
    line += shellQuote(out);
  } else {
    line = wrap.setup;
    if (!line.empty()) line += "; ";
    line += "exec ";
    line += cmd;
    line += " >";
    line += shellQuote(out);
    line += " 2>";
    line += shellQuote(err);
  }
  RunResult r;
  r.exitCode = Env::host().runCommand(line, workDir);
  readWholeFile(out, &r.out);
  readWholeFile(err, &r.err);
  if (wrap.consoleThroughPipe) {
    size_t mark = r.out.rfind(kExitMark);
    r.exitCode = mark == std::string::npos ? -1 : std::atoi(r.out.c_str() + mark + std::strlen(kExitMark));
    if (mark != std::string::npos) r.out.resize(mark);
  }
  Env::host().remove(out);
  Env::host().remove(err);
  return r;
}

// The shell command that posts the text of textFile into the base at base
// as a local message from Sysop to All, as an editor writes it (qvbase); a
// *.MSG echo area with msgBase.
inline std::string postCommand(const std::string& base, const std::string& subject, const std::string& textFile,
                               bool msgBase = false) {
  std::string cmd = shellQuote(binary("qvbase")) + " post " + shellQuote(base);
  if (msgBase) cmd += " --msg --echo";
  cmd += " --from Sysop --to All --subject " + shellQuote(subject) + " --orig 2:240/1 <" + shellQuote(textFile) +
         " >/dev/null";
  return cmd;
}

// In a forked child: the console to /dev/null, the system's directory
// current, and no QUORVEL naming another configuration.
inline void becomeQuietRun(const std::string& dir) {
  int null = ::open("/dev/null", O_WRONLY);
  dup2(null, 1);
  if (chdir(dir.c_str()) != 0) _exit(3);
  unsetenv("QUORVEL");
}

// quorvel with these command words, in this process, with env standing
// in for the host.
inline void runWordsOver(Env& env, const std::vector<std::string>& words) {
  Env::set(&env);
  std::vector<std::string> all = {"quorvel"};
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& w : all) argv.push_back(w.data());
  argv.push_back(nullptr);
  runQuorvel(static_cast<int>(all.size()), argv.data());
  Env::set(nullptr);
}

// quorvel with these command words in a forked child in dir, with env
// (made before the fork, its faults set) standing in for the host; true
// when the run ended by itself and failures() says that env refused at
// least one call.
inline bool faultedRun(const std::string& dir, const std::vector<std::string>& words, Env& env,
                       const std::function<int()>& failures) {
  pid_t pid = fork();
  if (pid == 0) {
    becomeQuietRun(dir);
    runWordsOver(env, words);
    _exit(failures() > 0 ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How a stopped run ends: whether it was stopped, and whether at a write;
// how many changes it made in all (when it was not stopped).
struct StoppedRun {
  bool stopped = false;
  bool atWrite = false;
  int changes = 0;
};

// quorvel with these command words in a forked child in dir whose host
// stops changing anything from call number at on, as a process killed
// there (with kTorn the write at that call puts half its bytes first);
// at 0 only counts. Archivers count as changes and are not started once
// stopped.
inline StoppedRun stoppedRun(const std::string& dir, const std::vector<std::string>& words, int at,
                             test::KillEnv::Write write = test::KillEnv::Write::kWhole) {
  int channel[2];
  EXPECT_EQ(pipe(channel), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    becomeQuietRun(dir);
    test::KillEnv env(at, at > 0 ? test::KillEnv::Mode::Kill : test::KillEnv::Mode::Count, write);
    env.countCommands();
    runWordsOver(env, words);
    const int report[2] = {env.changes(), env.firstRefused().rfind("write ", 0) == 0};
    (void)!::write(channel[1], report, sizeof report);
    _exit(env.killed() ? 10 : 0);
  }
  close(channel[1]);
  StoppedRun out;
  int report[2] = {0, 0};
  if (::read(channel[0], report, sizeof report) == sizeof report) {
    out.changes = report[0];
    out.atWrite = report[1] != 0;
  }
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "stopped at call " << at << ": child " << status;
  out.stopped = WIFEXITED(status) && WEXITSTATUS(status) == 10;
  return out;
}

// The same with one command word; true when the run got that far.
inline bool stoppedRun(const std::string& dir, const std::string& command, int at) {
  return stoppedRun(dir, std::vector<std::string>{command}, at).stopped;
}

// "MSGID destination" of every whole copy in the packets of dir, with how
// many there are. A copy cut short is not whole; what was whole before it
// counts.
inline std::map<std::string, int> copyCounts(const std::string& dir) {
  std::map<std::string, int> out;
  for (const test::Copy& c : test::readPackets(dir, "*")) {
    std::string id;
    EXPECT_TRUE(getMsgId(c.control, &id)) << c.control;
    ++out[id + " " + c.dest.toString()];
  }
  return out;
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
    return test::fileBytes(path(name));
  }
  bool exists(const std::string& name) const { return Env::host().exists(path(name)); }

  // qvgen with these arguments writing its packets into folder.
  void generateInto(const std::string& folder, const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back(folder);
    RunResult r = runProgram(binary("qvgen"), all, root(), root());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // The example system of the tree (every file of examples/system: the
  // configuration, the files it includes, the areas file, the AvailList)
  // with the directories its mailer shares, empty.
  void putExampleSystem() {
    const std::string from = std::string(QV_SOURCE_DIR) + "/examples/system";
    for (const DirEntry& e : Env::host().listDir(from)) {
      if (e.isDir) continue;
      std::string text;
      ASSERT_TRUE(readWholeFile(joinPath(from, e.name), &text)) << e.name;
      put(e.name, text);
    }
    for (const char* d : {"in", "secin", "out", "out.sq", "msgbase"}) ASSERT_TRUE(Env::host().makeDirs(path(d)));
  }

  // quorvel with these words in dir().
  RunResult quorvel(const std::vector<std::string>& words, const std::vector<std::string>& env = {},
                    const RunWrap& wrap = RunWrap()) {
    return runProgram(binary("quorvel"), words, iDir, iRoot.path(), env, wrap);
  }

 private:
  test::TempDir iRoot{"qv-system"};
  std::string iDir = iRoot / "sys";
};

}  // namespace qv::systest
