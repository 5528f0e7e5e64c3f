// What the tests of outbound packets and PACK share: a fresh system with
// its outbound and work directory, messages to write, a host layer with a
// fixed clock that can fail chosen calls, and readers for what PACK made.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/files.h"
#include "common/tempdir.h"
#include "config/areas.h"
#include "config/sysconfig.h"
#include "outbound/outbound.h"
#include "packet/pktmsg.h"
#include "platform/env.h"
#include "log/log.h"

namespace qv::test {

// Read past any Env a test has installed; "<missing>" when absent.
inline std::string fileText(const std::string& path) {
  if (!Env::host().isFile(path)) return "<missing>";
  return fileBytes(path);
}

// The host with a clock that stands still (unless moved), sleeps that are
// only counted, and a hook that may fail any call that changes a file.
class PackEnv : public EnvWrapper {
 public:
  // What a changing call is about to do; the hook answers false to fail it.
  struct Change {
    const char* what;  // "open", "rename", "remove", "run", "write", ...
    std::string path;
  };

  PackEnv() : EnvWrapper(Env::host()) {}

  std::time_t now() override { return iNow; }
  std::string currentDir() override { return iCwd.empty() ? EnvWrapper::currentDir() : iCwd; }
  void sleepMs(unsigned ms) override { iSleeps.push_back(ms); }

  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override;
  bool rename(const std::string& f, const std::string& t) override {
    return allow("rename", f) && EnvWrapper::rename(f, t);
  }
  bool renameNoReplace(const std::string& f, const std::string& t) override {
    return allow("rename", f) && EnvWrapper::renameNoReplace(f, t);
  }
  bool remove(const std::string& p) override { return allow("remove", p) && EnvWrapper::remove(p); }
  Status createExclusive(const std::string& p) override {
    if (!allow("flag", p)) return Status::error(Status::Code::IoError, "refused by the test: " + p, 5);
    return EnvWrapper::createExclusive(p);
  }
  bool truncateFile(const std::string& p, uint64_t l) override {
    return allow("truncate", p) && EnvWrapper::truncateFile(p, l);
  }
  int runCommand(const std::string& l, const std::string& w = "") override {
    ++iCommands;
    if (!allow("run", l)) return 1;
    return EnvWrapper::runCommand(l, w);
  }

  bool allow(const char* what, const std::string& path) {
    return !iHook || iHook(Change{what, path});
  }

  std::time_t iNow = 1767225600;  // 2026-01-01 00:00:00 UTC, a Thursday
  std::vector<unsigned> iSleeps;
  int iCommands = 0;
  std::string iCwd;  // stands in for the current directory when set
  std::function<bool(const Change&)> iHook;
};

// A file whose every change asks the env's hook first.
class HookedFile : public FileWrapper {
 public:
  HookedFile(std::unique_ptr<File> target, PackEnv& env) : FileWrapper(std::move(target)), iEnv(env) {}
  bool write(const void* b, size_t n) override { return iEnv.allow("write", path()) && FileWrapper::write(b, n); }
  bool writeAt(uint64_t o, const void* b, size_t n) override {
    return iEnv.allow("write", path()) && FileWrapper::writeAt(o, b, n);
  }
  bool truncate(uint64_t l) override { return iEnv.allow("truncate", path()) && FileWrapper::truncate(l); }

 private:
  PackEnv& iEnv;
};

inline std::unique_ptr<File> PackEnv::open(const std::string& p, OpenMode m, int* e, OpenRule r) {
  bool changes = m != OpenMode::kRead;
  if (changes && !allow("open", p)) {
    if (e) *e = 5;  // EIO
    return nullptr;
  }
  std::unique_ptr<File> f = EnvWrapper::open(p, m, e, r);
  if (!f || !changes) return f;
  return std::make_unique<HookedFile>(std::move(f), *this);
}

// The messages of a packet file, in order (header addresses included).
struct PacketContents {
  bool ok = false;  // read to a regular end
  NetAddr origin, destination;
  std::string password;
  std::vector<std::string> subjects;
};

inline PacketContents readPacket(const std::string& path) {
  PacketContents c;
  PacketFile pkt;
  if (!pkt.openForReading(path)) return c;
  c.origin = pkt.origin();
  c.destination = pkt.destination();
  c.password = pkt.password();
  PackedMessage msg;
  ReadResult r;
  while ((r = readPackedMessage(pkt, msg)).iOutcome == ReadOutcome::kMessage) c.subjects.push_back(msg.iHeader.iSubject);
  c.ok = r.iOutcome == ReadOutcome::kEnd && pkt.position() == static_cast<uint64_t>(Env::host().fileSize(path));
  return c;
}

// A fresh system 2:240/1 (AKA 21:1/100) with its outbound "outb" and work
// directory "outb.sq", and a log.
class OutboundTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(iDir.path().empty());
    ASSERT_TRUE(Env::host().makeDir(out()));
    ASSERT_TRUE(Env::host().makeDir(work()));
    ASSERT_TRUE(iCfg.iMainAddress.parse("2:240/1"));
    iCfg.iAkas.insert(std::make_unique<NetAddr>(iCfg.iMainAddress));
    iCfg.iAkas.insert(std::make_unique<NetAddr>(addr("21:1/100")));
    iCfg.iOutbound = out();
    openLog(iDir / "qv.log");
    setLogLevel(2);
  }
  void TearDown() override { closeLog(); }
  // Empties the test's directory but for a fresh outbound, work directory
  // and log.
  void freshDirs() {
    closeLog();
    for (const DirEntry& e : Env::host().listDir(iDir.path())) Env::host().removeTree(iDir / e.name);
    ASSERT_TRUE(Env::host().makeDir(out()));
    ASSERT_TRUE(Env::host().makeDir(work()));
    openLog(iDir / "qv.log");
  }

  std::string out(const std::string& rest = "") const { return iDir / "outb" + rest; }
  std::string work(const std::string& rest = "") const { return iDir / "outb.sq" + rest; }

  Node& link(const char* text, const char* password = "") {
    Node& n = findOrCreateNode(iCfg.iLinks, addr(text));
    n.setPacketPassword(password);
    return n;
  }
  // The archiver every bundle is made with.
  void archiver(const std::string& add, const char* name = "ZIP") {
    auto def = std::make_unique<ArchiverDef>(name);
    def->iAdd = add;
    iCfg.iArchivers.insert(std::move(def));
    iCfg.iDefaultPacker = name;
  }
  void zipArchiver() { archiver("zip -j -q %a %f"); }

  // An echomail message with a subject of its own and text of about n bytes.
  static PackedMessage echo(const std::string& subject, size_t n = 100, uint32_t attr = 0) {
    PackedMessage m;
    m.iHeader.setSubject(subject.c_str());
    m.iHeader.setFrom("Joe Sysop");
    m.iHeader.setTo("All");
    m.iHeader.iAttr = attr;
    m.iAreaTag = "FIDO.TEST";
    m.setControlInfo("\x01" "MSGID: 2:240/1 12345678");
    m.iBody = std::string(n, 'x') + "\r * Origin: test (2:240/1)";
    return m;
  }

  std::string logText() {
    flushLog();
    return fileText(iDir / "qv.log");
  }
  size_t logCount(const std::string& text) {
    std::string log = logText();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Names in a directory (links and all), sorted.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const DirEntry& e : Env::host().listDir(dir)) out.push_back(e.name);
    return out;
  }

  TempDir iDir{"qv-pack"};
  SystemConfig iCfg;
  Area iArea{"FIDO.TEST"};
};

}  // namespace qv::test
