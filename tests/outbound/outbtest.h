// What the tests of outbound packets and PACK share: a fresh system with
// its outbound and work directory, messages to write, a host layer with a
// fixed clock, and readers for what PACK made.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/callenv.h"
#include "common/files.h"
#include "common/standinenv.h"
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

// The host of these tests: its clock stands at 2026-01-01 00:00:00 UTC, a
// Thursday, unless moved, and its sleeps are only noted. Faults and
// watches stack on it.
class PackEnv : public StandInEnv {
 public:
  PackEnv() { iNow = 1767225600; }
};

// The calls of PACK and of the outbound that change a file, and the
// commands they run.
inline constexpr CallKinds kPackChanges = CallKind::kOpenWrite | CallKind::kWrite | CallKind::kTruncate |
                                          CallKind::kRename | CallKind::kRemove | CallKind::kExclusive |
                                          CallKind::kRun;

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
