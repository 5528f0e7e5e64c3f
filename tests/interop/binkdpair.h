// Two binkd systems on loopback for the interoperability tests: A calls,
// B answers. B's server runs from start() until stop() (or the object's
// end), and is stopped by its PID; A only ever runs one poll at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "common/files.h"
#include "common/tempdir.h"
#include "platform/env.h"

namespace qv::test {

class BinkdPair {
 public:
  // Addresses: A is 2:5020/1, B is 2:5020/2 with the AKAs 2:5020/2.1,
  // 1:105/42 and 10:1/1. Both sides give each other the session password.
  explicit BinkdPair(const std::string& root, std::string password = "pw1")
      : iRoot(root), iPassword(std::move(password)) {}
  ~BinkdPair() { stop(); }
  BinkdPair(const BinkdPair&) = delete;
  BinkdPair& operator=(const BinkdPair&) = delete;

  // The binkd program, or "" when it is not installed.
  static std::string findBinkd() {
    for (const char* p : {"/usr/sbin/binkd", "/usr/bin/binkd", "/usr/local/sbin/binkd", "/usr/local/bin/binkd"}) {
      if (Env::host().isFile(p)) return p;
    }
    return "";
  }

  std::string a(const std::string& rest = "") const { return joinPath(iRoot, "a" + rest); }
  std::string b(const std::string& rest = "") const { return joinPath(iRoot, "b" + rest); }
  const std::string& error() const { return iError; }

  // Writes both configurations on free ports and starts B's server,
  // listening on 127.0.0.1 only. False (with error()) when it does not come
  // up.
  bool start() {
    iBinkd = findBinkd();
    if (iBinkd.empty()) return fail("binkd not found");
    Env& env = Env::host();
    for (const char* d : {"/outb", "/inb", "/inb-unsec", "/files"}) {
      env.makeDirs(a(d));
      env.makeDirs(b(d));
    }
    std::random_device rd;
    for (int attempt = 0; attempt < 5; ++attempt) {
      int portA = freePort(rd);
      int portB = freePort(rd);
      if (portA == 0 || portB == 0 || portA == portB) continue;
      const std::string& pw = iPassword;
      writeConfig("a", "2:5020/1@fidonet", portA,
                  "node 2:5020/2@fidonet 127.0.0.1:" + std::to_string(portB) + " " + pw +
                      "\nnode 2:5020/2.1@fidonet - " + pw + "\nnode 1:105/42@fidonet - " + pw +
                      "\nnode 10:1/1@fidonet - " + pw + "\n");
      writeConfig("b", "2:5020/2@fidonet 2:5020/2.1@fidonet 1:105/42@fidonet 10:1/1@fidonet", portB,
                  "node 2:5020/1@fidonet 127.0.0.1:" + std::to_string(portA) + " " + pw + "\n");
      env.remove(b("/binkd.log"));
      env.remove(b("/pid"));
      std::string line = shellQuote(iBinkd) + " -s " + shellQuote(b("/binkd.cfg")) + " >" +
                         shellQuote(b("/server.out")) + " 2>&1 & echo $! >" + shellQuote(b("/pid"));
      if (env.runCommand(line) != 0) return fail("cannot start binkd");
      std::string pid;
      readWholeFile(b("/pid"), &pid);
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
      if (pid.empty()) return fail("no PID for binkd");
      iServerPid = pid;
      std::string listening = "listen on 127.0.0.1:" + std::to_string(portB);
      // As long as a busy machine takes to start it; its log says when.
      for (int wait = 0; wait < 600; ++wait) {
        std::string log;
        readWholeFile(b("/binkd.log"), &log);
        if (log.find(listening) != std::string::npos) return true;
        if (!serverAlive()) break;
        env.sleepMs(100);
      }
      stop();  // most likely the port was taken in between: another pair
    }
    return fail("binkd server did not come up: " + serverLog());
  }

  // One call of A to B: send, receive, quit. The exit status of binkd.
  // B's side of the session may still be closing when A's binkd has quit,
  // holding its busy flag for A and its flow files: poll() returns once B's
  // log has closed the session and the flag is gone, so what runs next at B
  // finds its outbound free.
  int poll() {
    ++iPolls;
    std::string line = "timeout 60 " + shellQuote(iBinkd) + " -p -P 2:5020/2 " + shellQuote(a("/binkd.cfg")) + " >" +
                       shellQuote(a("/poll" + std::to_string(iPolls) + ".out")) + " 2>&1";
    int status = Env::host().runCommand(line);
    waitForServerSessions();
    return status;
  }

  // Waits until B's log has closed as many sessions as A's has made and
  // B's busy flag for A is gone; false when that does not happen within a
  // minute.
  bool waitForServerSessions() {
    const int made = countOf(clientLog(), "done (to ");
    for (int wait = 0; wait < 600; ++wait) {
      if (countOf(readText(b("/binkd.log")), "done (from ") >= made && !Env::host().exists(b("/outb/139c0001.bsy")))
        return true;
      Env::host().sleepMs(100);
    }
    return false;
  }

  // Stops B's server by its PID and waits until it is gone.
  void stop() {
    if (iServerPid.empty()) return;
    std::string p = iServerPid;
    iServerPid.clear();
    Env::host().runCommand("kill " + p + " 2>/dev/null; for i in $(seq 50); do kill -0 " + p +
                           " 2>/dev/null || exit 0; grep -q '^State:.*Z' /proc/" + p +
                           "/status 2>/dev/null && exit 0; sleep 0.1; done; kill -9 " + p + " 2>/dev/null; exit 0");
  }

  std::string serverLog() const { return readText(b("/binkd.log")) + readText(b("/server.out")); }
  std::string clientLog() const { return readText(a("/binkd.log")); }

  static std::string readText(const std::string& path) { return fileBytes(path); }

  static int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

 private:
  bool fail(const std::string& why) {
    iError = why;
    return false;
  }

  bool serverAlive() {
    if (iServerPid.empty()) return false;
    return Env::host().runCommand("kill -0 " + iServerPid + " 2>/dev/null && ! grep -q '^State:.*Z' /proc/" +
                                  iServerPid + "/status 2>/dev/null") == 0;
  }

  // A port on 127.0.0.1 that nothing answers on; 0 when none was found.
  static int freePort(std::random_device& rd) {
    std::uniform_int_distribution<int> dist(20000, 59999);
    for (int i = 0; i < 20; ++i) {
      int port = dist(rd);
      std::string probe = "exec bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null";
      if (Env::host().runCommand(probe) != 0) return port;
    }
    return 0;
  }

  void writeConfig(const char* side, const std::string& addresses, int port, const std::string& nodes) {
    std::string dir = joinPath(iRoot, side);
    std::string cfg = "sysname " + std::string(side) + "\nsysop test\nlocation loopback\nnodeinfo TCP,BINKP\n" +
                      "domain fidonet " + dir + "/outb 2\n" + "address " + addresses + "\n" +
                      "listen 127.0.0.1:" + std::to_string(port) + "\niport " + std::to_string(port) + "\n" +
                      "inbound " + dir + "/inb\ninbound-nonsecure " + dir + "/inb-unsec\n" + "log " + dir +
                      "/binkd.log\nloglevel 7\nrescan-delay 2s\ncall-delay 2s\n" + nodes;
    writeFileAtomically(joinPath(dir, "binkd.cfg"), cfg);
  }

  std::string iRoot;
  std::string iPassword;
  std::string iBinkd;
  std::string iServerPid;
  std::string iError;
  int iPolls = 0;
};

// Shows both logs of a pair when its test has failed; made after the pair,
// so they are shown before the pair is stopped and its files removed.
class ShowLogsOnFailure {
 public:
  explicit ShowLogsOnFailure(const BinkdPair& pair) : iPair(pair) {}
  ~ShowLogsOnFailure() {
    if (::testing::Test::HasFailure()) {
      std::printf("--- A (calling) ---\n%s\n--- B (answering) ---\n%s\n", iPair.clientLog().c_str(),
                  iPair.serverLog().c_str());
    }
  }
  ShowLogsOnFailure(const ShowLogsOnFailure&) = delete;
  ShowLogsOnFailure& operator=(const ShowLogsOnFailure&) = delete;

 private:
  const BinkdPair& iPair;
};

}  // namespace qv::test
