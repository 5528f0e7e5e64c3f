// What the toss tests share: a system of areas and links built in code in
// a fresh directory, packets written with the packet writer, the log read
// back without its stamps, and the messages of a base.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "area/areawrite.h"
#include "area/session.h"
#include "common/basereader.h"
#include "common/logsink.h"
#include "common/packetreader.h"
#include "common/tempdir.h"
#include "common/testsystem.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "outbound/outbound.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"
#include "platform/env.h"
#include "toss/inbound.h"
#include "toss/tosspkt.h"

namespace qv::test {

struct PktMsg {
  std::string area;  // "" for netmail
  std::string control;  // further control lines, each led by 0x01
  std::string body = "Hello\r * Origin: a system (2:240/5)";
  uint16_t attr = 0;
  std::string seenBy;  // "240/5 1": the words of one SEEN-BY line
  std::string subject = "Test";
};

// The bodies of a base's messages, in order.
inline std::vector<std::string> bodies(const std::string& path) {
  std::vector<std::string> out;
  for (const Stored& s : readBase(path)) out.push_back(s.text.substr(0, s.text.find('\r')));
  return out;
}

class TossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(iDir.path().empty());
    ASSERT_TRUE(setUpSystem(iCfg, iDir));
    iCfg.iPacketPause = 0;
    ASSERT_TRUE(Env::host().makeDir(iDir / "in"));
  }
  void TearDown() override { iSession->close(); }

  Area& area(AreaList* list, const std::string& tag, AreaKind kind) {
    auto a = squishArea(iCfg, tag, kind, base(tag));
    Area* p = a.get();
    if (list) {
      addArea(*list, std::move(a));
    } else if (kind == AreaKind::BAD) {
      iCfg.iBadArea = std::move(a);
    }
    return *p;
  }
  Area& echo(const std::string& tag, std::vector<const char*> links) {
    Area& a = area(&iCfg.iEchoAreas, tag, AreaKind::ECHO);
    for (const char* l : links) addLink(a, NetAddr(l));
    return a;
  }
  Area& netmail() { return area(&iCfg.iNetAreas, "NETMAIL", AreaKind::NET); }
  Area& bad() { return area(nullptr, "BAD", AreaKind::BAD); }
  Node& link(const char* addr, const std::string& password = "") {
    Node& n = findOrCreateNode(iCfg.iLinks, NetAddr(addr));
    n.setPacketPassword(password);
    return n;
  }
  std::string base(const std::string& tag) const { return iDir / ("msg/" + tag); }

  void writePacket(const std::string& path, const char* orig, const char* dest, const std::vector<PktMsg>& msgs,
                   const std::string& password = "") {
    Env::host().remove(path);  // written anew, not appended to
    PacketFile pkt;
    pkt.newHeader();
    pkt.setOrigin(NetAddr(orig));
    pkt.setDestination(NetAddr(dest));
    pkt.setPassword(password);
    ASSERT_TRUE(pkt.openForWriting(path));
    for (const PktMsg& pm : msgs) {
      PackedMessage m;
      m.iHeader.setFrom("Joe Sysop");
      m.iHeader.setTo("All");
      m.iHeader.setSubject(pm.subject.c_str());
      m.iHeader.iOrig = NetAddr(orig).toRaw<RawAddr>();
      m.iHeader.iDest = NetAddr(dest).toRaw<RawAddr>();
      m.iHeader.iAttr = pm.attr;
      m.iAreaTag = pm.area;
      m.setControlInfo(pm.control);
      m.addAreaLine();
      m.iBody = pm.body;
      if (!pm.seenBy.empty()) {
        m.iBody += "\rSEEN-BY: " + pm.seenBy + "\r";
        m.parseSeenByPath();
      }
      ASSERT_TRUE(writePackedMessage(pkt, m));
    }
    ASSERT_TRUE(pkt.close());
  }
  static PktMsg echoMsg(const std::string& area, const std::string& text) {
    PktMsg m;
    m.area = area;
    m.body = text + "\r * Origin: a system (2:240/5)";
    return m;
  }
  static PktMsg netMsg(const std::string& text) {
    PktMsg m;
    m.body = text + "\r";
    return m;
  }

  // The log since the last call.
  std::string logged() { return iLog.take(); }

  // The names in a directory, sorted.
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const DirEntry& e : Env::host().listDir(dir)) out.push_back(e.name);
    return out;
  }

  // A toss of dir with the console quiet.
  void tossDir(const std::string& dir, InboundKind kind = InboundKind::kSecure,
               uint64_t flushEvery = HoldLimits().iInboundBytes) {
    ::testing::internal::CaptureStdout();
    Inbound inbound(iCfg, *iWriter);
    HoldLimits limits = iSession->limits();
    limits.iInboundBytes = flushEvery;
    iSession->setLimits(limits);
    inbound.tossDirectory(dir, kind);
    iSession->close();
    flushConsole();
    ::testing::internal::GetCapturedStdout();
  }
  PacketResult toss(const std::string& path, InboundKind kind = InboundKind::kSecure) {
    ::testing::internal::CaptureStdout();
    PacketResult r = iTosser->tossPacket(path, kind).iResult;
    flushConsole();
    iConsole = ::testing::internal::GetCapturedStdout();
    return r;
  }

  // What a new run of the program starts with: every area closed, a fresh
  // outbound and area writer.
  void newRun() {
    iSession->close();
    iTosser.reset();
    iWriter.reset();
    iSession = std::make_unique<WriteSession>(iCfg);
    iWriter = std::make_unique<AreaWriter>(iCfg, *iSession);
    iTosser = std::make_unique<PacketTosser>(iCfg, *iWriter);
  }

  TempDir iDir{"qv-toss"};
  CapturedLog iLog;
  SystemConfig iCfg;
  std::unique_ptr<WriteSession> iSession = std::make_unique<WriteSession>(iCfg);
  std::unique_ptr<AreaWriter> iWriter = std::make_unique<AreaWriter>(iCfg, *iSession);
  std::unique_ptr<PacketTosser> iTosser = std::make_unique<PacketTosser>(iCfg, *iWriter);
  std::string iConsole;
};

}  // namespace qv::test
