// SCAN with the quorvel executable: messages posted with qvbase into a
// Squish and a *.MSG echo area, exported to the links' packets in the work
// directory, and marked; a disk that fills up and a base that another
// program holds locked lose nothing.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/basereader.h"
#include "common/packetreader.h"
#include "msgbase/msgapi.h"
#include "systest.h"

namespace qv::systest {
namespace {

using test::Copy;
using test::Stored;

const char kAreas[] =
    "ECHOAREA FIDO msg/fido -$ 2:240/6 2:241/1.3\n"
    "ECHOAREA MSGECHO msg/msgecho 2:240/6\n";

const NetAddr kNode(2, 240, 6, 0), kPoint(2, 241, 1, 3);

// Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "m" + string.
std::string subjectOf(int i) {
  std::string s = "m";
  s += std::to_string(i);
  return s;
}

class ScanSystemTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    put("QUORVEL.CFG", kScanSystem);
    put("areas.cfg", kAreas);
    for (const char* d : {"out", "out.sq", "msg"}) ASSERT_TRUE(Env::host().makeDirs(path(d)));
  }

  // A local message as an editor writes it, through qvbase.
  void post(const std::string& base, const std::string& subject, bool msgBase = false, size_t fill = 0) {
    put("post.txt", "Text of " + subject + "\n" + std::string(fill, 'x') + "\n--- test\n * Origin: here (2:240/1)\n");
    const std::string cmd = postCommand(path(base), subject, "post.txt", msgBase);
    ASSERT_EQ(Env::host().runCommand(cmd, dir()), 0) << cmd;
  }

  std::vector<Copy> copies() { return test::readPackets(path("out.sq")); }
  // The (destination, subject) of every copy.
  std::multiset<std::pair<std::string, std::string>> sent() {
    std::multiset<std::pair<std::string, std::string>> out;
    for (const Copy& c : copies()) out.insert({c.dest.toString(), c.header.iSubject});
    return out;
  }
  std::vector<Stored> base(const std::string& name, BaseType type = BaseType::kSquish) {
    return test::readBase(path(name), type);
  }
  static size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }
};

TEST_F(ScanSystemTest, LocalMessagesReachTheLinksOnceAndAreMarked) {
  post("msg/fido", "first");
  post("msg/msgecho", "on disk", true);
  RunResult r = quorvel({"scan"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::vector<Copy> c = copies();
  ASSERT_EQ(c.size(), 3u);
  std::set<std::string> seen;
  for (const Copy& x : c) {
    const std::string subject = x.header.iSubject;
    seen.insert(x.dest.toString() + " " + subject);
    if (subject == "first") {
      EXPECT_EQ(x.control.rfind("\x01" "AREA:FIDO\x01", 0), 0u) << x.control;
      EXPECT_EQ(x.seenBy, "\rSEEN-BY: 240/6 241/1\r\x01PATH: 240/1 \r");
      EXPECT_NE(x.body.find("Text of first\r"), std::string::npos);
    } else {
      EXPECT_EQ(x.control.rfind("\x01" "AREA:MSGECHO\x01", 0), 0u) << x.control;
      EXPECT_EQ(x.seenBy, "\rSEEN-BY: 240/6\r\x01PATH: 240/1 \r");
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"2:240/6 first", "2:241/1.3 first", "2:240/6 on disk"}));

  std::vector<Stored> fido = base("msg/fido");
  ASSERT_EQ(fido.size(), 1u);
  EXPECT_EQ(fido[0].header.iAttr & (kAttrScanned | kAttrSent), kAttrScanned);
  EXPECT_EQ(fido[0].text.find("SEEN-BY"), std::string::npos) << "the stored text stays as it was";
  // Read without the echo flag, the high-water record in 1.msg comes first.
  std::vector<Stored> onDisk = base("msg/msgecho", BaseType::kMsg);
  ASSERT_EQ(onDisk.size(), 2u);
  EXPECT_STREQ(onDisk[1].header.iSubject, "on disk");
  EXPECT_EQ(onDisk[1].header.iAttr & kAttrSent, kAttrSent);
  EXPECT_TRUE(exists("msg/msgecho/1.msg"));

  const std::string log = get("QUORVEL.LOG");
  for (const char* line : {"Mail from 'Sysop' to 'All' subject 'first' scanned.", " via 2:240/6.", " via 2:241/1.3.",
                           "Mail from 'Sysop' to 'All' subject 'on disk' scanned."})
    EXPECT_NE(log.find(std::string("  ") + line + "\n"), std::string::npos) << line << "\n" << log;

  // Nothing new: nothing sent.
  quorvel({"scan"});
  EXPECT_EQ(copies().size(), 3u);
  EXPECT_EQ(count(get("QUORVEL.LOG"), "scanned."), 2u);

  // Written after an empty SCAN: exported by the next.
  post("msg/fido", "second");
  quorvel({"scan"});
  EXPECT_EQ(sent().count({"2:240/6", "second"}), 1u);
  EXPECT_EQ(sent().count({"2:241/1.3", "second"}), 1u);
  EXPECT_EQ(copies().size(), 5u);
}

// No file may grow past a few kilobytes (RLIMIT_FSIZE): a message is marked
// only when each of its copies is in the work directory, and the next SCAN
// sends what the first could not.
TEST_F(ScanSystemTest, OnAFullDiskNoMessageIsMarkedWithoutItsCopies) {
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "outboundcache" : "no cache");
    Env::host().removeTree(path("msg"));
    Env::host().removeTree(path("out.sq"));
    ASSERT_TRUE(Env::host().makeDirs(path("out.sq")));
    put("QUORVEL.CFG", std::string(kScanSystem) + (cache ? "outboundcache\n" : ""));
    const int kMessages = 30;
    for (int i = 0; i < kMessages; ++i) post("msg/fido", subjectOf(i), false, 2000);

    RunWrap wrap;
    wrap.setup = "ulimit -f 40; trap '' XFSZ";
    wrap.consoleThroughPipe = true;
    RunResult r = quorvel({"scan"}, {}, wrap);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto out = sent();
    int marked = 0;
    for (const Stored& s : base("msg/fido")) {
      if (!(s.header.iAttr & kAttrScanned)) continue;
      ++marked;
      EXPECT_EQ(out.count({kNode.toString(), s.header.iSubject}), 1u) << s.header.iSubject;
      EXPECT_EQ(out.count({kPoint.toString(), s.header.iSubject}), 1u) << s.header.iSubject;
    }
    EXPECT_LT(marked, kMessages) << "the limit was not reached";

    r = quorvel({"scan"});
    out = sent();
    for (int i = 0; i < kMessages; ++i) {
      const std::string subject = subjectOf(i);
      EXPECT_GE(out.count({kNode.toString(), subject}), 1u) << subject;
      EXPECT_GE(out.count({kPoint.toString(), subject}), 1u) << subject;
    }
    for (const Stored& s : base("msg/fido")) EXPECT_TRUE(s.header.iAttr & kAttrScanned) << s.header.iSubject;
  }
}

// This test holds the base's lock as an editor would while SCAN runs: the
// area is skipped whole (after the library's wait for the lock), the other
// area is exported, and the next SCAN sends each message once.
TEST_F(ScanSystemTest, AnAreaLockedByAnotherProgramIsSkippedAndSentOnceLater) {
  post("msg/fido", "held");
  post("msg/msgecho", "free", true);
  {
    std::unique_ptr<MsgArea> editor;
    ASSERT_TRUE(openBase(path("msg/fido"), BaseOpenMode::kExisting, BaseType::kSquish, 0, &editor).isOk());
    ASSERT_TRUE(editor->lock());
    quorvel({"scan"});
    editor->unlock();
  }
  const std::string log = get("QUORVEL.LOG");
  EXPECT_EQ(count(log, "  Unable to lock FIDO\n"), 1u) << log;
  EXPECT_EQ(sent(), (std::multiset<std::pair<std::string, std::string>>{{"2:240/6", "free"}}));
  EXPECT_EQ(base("msg/fido")[0].header.iAttr & kAttrScanned, 0u);

  quorvel({"scan"});
  quorvel({"scan"});
  EXPECT_EQ(sent(), (std::multiset<std::pair<std::string, std::string>>{
                        {"2:240/6", "free"}, {"2:240/6", "held"}, {"2:241/1.3", "held"}}));
}

}  // namespace
}  // namespace qv::systest
