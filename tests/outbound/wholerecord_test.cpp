// The record of whole work packets: a run takes a packet the record names
// as it stands only while its stamp matches; a packet changed since, one
// the record cannot vouch for, or any packet under a record that cannot be
// read, is read whole and repaired as before.
#include "outbound/wholerecord.h"

#include <functional>
#include <string>
#include <vector>

#include "common/faultenv.h"
#include "common/watchenv.h"
#include "outbound/outbtest.h"
#include "platform/paths.h"

namespace qv {
namespace {

using test::addr;
using test::CallKind;
using test::Fault;
using test::fileText;
using test::PackEnv;
using test::readPacket;

// What a killed run leaves at the end of a packet: the start of a message
// header, then part of its fields.
const std::string kTorn("\x02\x00garbage", 9);

class WholeRecordTest : public test::OutboundTest {
 public:
  void SetUp() override {
    OutboundTest::SetUp();
    iCfg.iStateDir = iDir.path();
  }
  std::string record() const { return iDir / kWholeRecordFile; }
  // The first packet's name: the clock's counter.
  std::string packet() const { return work("/6955b900.OUT"); }
  Status write(Outbound& o, const char* subject, size_t size = 100) {
    ::testing::internal::CaptureStdout();
    Status st = o.writeToOutbound(echo(subject, size), iArea, addr("2:240/5"), PacketKind::kBundled);
    ::testing::internal::GetCapturedStdout();
    return st;
  }
  // A run that writes its copies and ends.
  void run(const std::vector<const char*>& subjects, size_t size = 100) {
    Outbound o(iCfg);
    o.reloadPacketRegistry();
    for (const char* s : subjects) ASSERT_TRUE(write(o, s, size).isOk()) << s;
  }
  WholePackets recorded() {
    WholePackets got;
    static_cast<void>(readWholeRecord(record(), work(), &got));
    return got;
  }
  // The record as a run would write it, naming the packet as it stands now.
  std::string recordOfPacketNow() {
    PacketStamp stamp;
    EXPECT_TRUE(stampOf(packet(), &stamp));
    EXPECT_TRUE(storeWholeRecord(record(), work(), {{"6955b900.OUT", stamp}}));
    return fileText(record());
  }

  PackEnv iHost;
};

// The point of the record: the next run reads the header of a packet it
// names, not the whole packet, and goes on writing after its last message.
TEST_F(WholeRecordTest, APacketClosedWholeIsTakenAsItStands) {
  ScopedEnv scoped(iHost);
  // Larger than one read of a packet (64 KiB).
  run({"a", "b", "c"}, 40000);
  ASSERT_EQ(recorded().count("6955b900.OUT"), 1u);
  const std::string before = fileText(packet());

  test::WatchEnv watch(iHost, CallKind::kRead, test::pathIs(packet()));
  ScopedEnv watched(watch);
  Outbound o(iCfg);
  o.reloadPacketRegistry();
  EXPECT_EQ(watch.count(), 1) << "the header only";
  EXPECT_EQ(fileText(packet()), before) << "not even its terminator written again";
  ASSERT_TRUE(write(o, "d").isOk());
  EXPECT_EQ(readPacket(packet()).subjects, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(readPacket(packet()).ok);
  EXPECT_EQ(test::OutboundTest::names(work()).size(), 1u);
}

// Opened for writing, a packet leaves the record first: a run killed while
// it is open leaves a record that does not name it.
TEST_F(WholeRecordTest, APacketLeavesTheRecordWhileItIsOpen) {
  ScopedEnv scoped(iHost);
  iCfg.iOutboundCache = 1;
  run({"a"});
  ASSERT_EQ(recorded().count("6955b900.OUT"), 1u);
  {
    Outbound o(iCfg);
    o.reloadPacketRegistry();
    ASSERT_TRUE(write(o, "b").isOk());
    EXPECT_EQ(recorded().count("6955b900.OUT"), 0u);
    EXPECT_FALSE(Env::host().exists(record())) << "it named nothing else";
  }
  // Closed whole again at the end of the run, it is named again.
  PacketStamp stamp;
  ASSERT_TRUE(stampOf(packet(), &stamp));
  EXPECT_EQ(recorded(), (WholePackets{{"6955b900.OUT", stamp}}));
  EXPECT_EQ(readPacket(packet()).subjects, (std::vector<std::string>{"a", "b"}));
}

// Whatever the record cannot vouch for is read whole and cut back to its
// last whole message; then the record names what was found whole.
TEST_F(WholeRecordTest, WhatTheRecordCannotVouchForIsRepaired) {
  struct Case {
    const char* what;
    // Tears the packet (a run killed in the middle of a message) and does
    // to the record what the case says.
    std::function<void(WholeRecordTest&)> harm;
    bool unreadable;  // the log says the record could not be read
    std::vector<std::string> kept = {"a", "b"};
  } cases[] = {
      {"the packet grew since",
       [](WholeRecordTest& t) { ASSERT_TRUE(writeFileAtomically(t.packet(), fileText(t.packet()) + kTorn)); },
       false},
      {"another file of the same size under its name",
       [](WholeRecordTest& t) {
         // The last text loses its end and the terminator: its NUL comes
         // from the torn header.
         std::string bytes = fileText(t.packet());
         bytes.replace(bytes.size() - kTorn.size(), kTorn.size(), kTorn);
         ASSERT_TRUE(writeFileAtomically(t.packet(), bytes));
         // The same size and, within the second, maybe the same time.
         ASSERT_EQ(t.recorded().at("6955b900.OUT").iSize, int64_t(bytes.size()));
       },
       false},
  };
  // The record damaged, each time over a record that names the torn packet
  // as it stands: read as it is, it would vouch for it.
  struct Damage {
    const char* what;
    std::function<std::string(const std::string&)> damage;
    bool unreadable;
  } damages[] = {
      {"cut short", [](const std::string& r) { return r.substr(0, r.size() - 6); }, true},
      {"its count wrong", [](const std::string& r) { return r.substr(0, r.size() - 2) + "2\n"; }, true},
      {"of another form", [](const std::string& r) { return "quorvel whole work packets 2" + r.substr(r.find('\n')); },
       true},
      {"a line without a name",
       [](const std::string& r) {
         const size_t last = r.rfind(' ', r.rfind("end "));
         return r.substr(0, last) + "\n" + r.substr(r.rfind("end "));
       },
       true},
      {"a number that is none",
       [](const std::string& r) {
         std::string s = r;
         s[s.find('\n', s.find('\n') + 1) + 1] = 'x';
         return s;
       },
       true},
      {"garbage", [](const std::string&) { return std::string("\x01\x02 not a record"); }, true},
      {"of another work directory",
       [](const std::string& r) {
         const size_t dir = r.find("\ndir ") + 5;
         return r.substr(0, dir) + "/elsewhere" + r.substr(r.find('\n', dir));
       },
       false},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const Damage& d : damages) {
    all.push_back({d.what,
                   [&d](WholeRecordTest& t) {
                     ASSERT_TRUE(writeFileAtomically(t.packet(), fileText(t.packet()) + kTorn));
                     const std::string vouching = t.recordOfPacketNow();
                     ASSERT_EQ(t.recorded().count("6955b900.OUT"), 1u);
                     ASSERT_TRUE(writeFileAtomically(t.record(), d.damage(vouching)));
                   },
                   d.unreadable,
                   {"a", "b"}});
  }
  all.push_back({"a directory in its place",
                 [](WholeRecordTest& t) {
                   ASSERT_TRUE(writeFileAtomically(t.packet(), fileText(t.packet()) + kTorn));
                   ASSERT_TRUE(Env::host().remove(t.record()));
                   ASSERT_TRUE(Env::host().makeDir(t.record()));
                 },
                 true,
                 {"a", "b"}});
  for (const Case& c : all) {
    SCOPED_TRACE(c.what);
    freshDirs();
    Env::host().removeTree(record());
    ScopedEnv scoped(iHost);
    run({"a", "b"});
    ASSERT_EQ(recorded().count("6955b900.OUT"), 1u);
    c.harm(*this);
    if (HasFatalFailure()) return;
    Outbound o(iCfg);
    o.reloadPacketRegistry();
    EXPECT_NE(logText().find("had no terminator, cut back"), std::string::npos) << logText();
    EXPECT_EQ(logText().find("every work packet is read whole") != std::string::npos, c.unreadable) << logText();
    EXPECT_EQ(readPacket(packet()).subjects, c.kept);
    EXPECT_TRUE(readPacket(packet()).ok);
    if (Env::host().isDirectory(record())) continue;  // it cannot be replaced
    PacketStamp stamp;
    ASSERT_TRUE(stampOf(packet(), &stamp));
    EXPECT_EQ(recorded(), (WholePackets{{"6955b900.OUT", stamp}}));
    ASSERT_TRUE(write(o, "c").isOk());
    std::vector<std::string> then = c.kept;
    then.push_back("c");
    EXPECT_EQ(readPacket(packet()).subjects, then);
  }
}

// A packet the record names is written only once the record no longer
// names it: rewritten without it, else removed; when neither can be done,
// the copy is refused and the packet stays as it was.
TEST_F(WholeRecordTest, APacketTheRecordCannotLetGoIsNotWritten) {
  struct Case {
    const char* what;
    bool removable;
  } cases[] = {
      {"the record cannot be rewritten", true},
      {"nor removed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDirs();
    Env::host().remove(record());
    {
      ScopedEnv scoped(iHost);
      run({"a"});
    }
    // A second packet keeps the record from being emptied (and removed) at once.
    ASSERT_TRUE(writeFileAtomically(work("/00000001.OUT"), fileText(packet())));
    {
      ScopedEnv scoped(iHost);
      Outbound o(iCfg);
      o.reloadPacketRegistry();
    }
    ASSERT_EQ(recorded().size(), 2u);
    const std::string before = fileText(packet());
    test::FailEnv env(iHost);
    // Renamed from its hidden name into place.
    env.add({.kinds = CallKind::kRename, .where = test::pathEndsWith(kWholeRecordFile), .times = Fault::kOnward});
    if (!c.removable) env.add({.kinds = CallKind::kRemove, .where = test::pathIs(record()), .times = Fault::kOnward});
    ScopedEnv scoped(env);
    Outbound o(iCfg);
    o.reloadPacketRegistry();
    EXPECT_EQ(write(o, "b").isOk(), c.removable);
    if (c.removable) {
      EXPECT_FALSE(Env::host().exists(record()));
    } else {
      EXPECT_EQ(fileText(packet()), before);
      EXPECT_EQ(recorded().count("6955b900.OUT"), 1u);
      EXPECT_NE(logText().find("Unable to write or remove '" + record() + "'"), std::string::npos) << logText();
    }
    // Nothing half-made is left beside it.
    EXPECT_FALSE(Env::host().exists(iDir / ("." + std::string(kWholeRecordFile))));
  }
}

}  // namespace
}  // namespace qv
