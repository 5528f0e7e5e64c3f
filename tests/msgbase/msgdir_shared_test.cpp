// *.MSG areas shared with another program: texts it writes in pieces with a
// NUL after each, temporaries a killed writer of ours left, and every kill
// point of a post, a header rewrite and a deletion with the other program
// writing into the area afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "common/killpoints.h"
#include "common/tempdir.h"
#include "bases.h"
#include "foreignbase.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgdir.h"

namespace qv {
namespace {

using test::KillEnv;

class MsgDirShared : public ::testing::Test {
 protected:
  void SetUp() override { startup(2); }
  void TearDown() override { shutdown(); }
  test::TempDir iTmp{"qv-msgshared"};
};

MsgHeader header(const std::string& subject) {
  MsgHeader h;
  h.setFrom("Other Writer");
  h.setTo("All");
  h.setSubject(subject.c_str());
  h.setDateText("05 Mar 24  14:03:26");
  h.iDateWritten = {0x5865, 0x706D};
  h.iOrig = {2, 240, 5, 0};
  h.iDest = {2, 240, 6, 0};
  return h;
}

std::string readText(MsgArea& area, uint32_t n) {
  auto m = test::openMessage(area, MsgOpenMode::kRead, n);
  if (!m) return "<none>";
  std::string text(m->textLength(), '\0');
  test::readCount(*m, nullptr, 0, uint32_t(text.size()), text.data(), 0, nullptr);
  return text;
}

TEST_F(MsgDirShared, ATextWrittenInPiecesReadsWhole) {
  std::string dir = iTmp / "net";
  ASSERT_TRUE(Env::get().makeDirs(dir));
  std::string text;
  for (int i = 0; text.size() < 100004; ++i) text += "line " + std::to_string(i) + " of a long text\r";
  text.resize(100003);
  text += '\r';
  ASSERT_TRUE(foreign::writeMsgFile(dir, 1, header("pieces"), text, 5));
  std::string onDisk;
  ASSERT_TRUE(readWholeFile(dir + "/1.msg", &onDisk));
  EXPECT_EQ(std::count(onDisk.begin(), onDisk.end(), '\0') >= 5, true);
  auto area = test::openMsg(dir, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  auto m = test::openMessage(*area, MsgOpenMode::kRead, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->textLength(), 100004u);
  EXPECT_EQ(readText(*area, 1), text);
  // Control lines at the start, NULs between the pieces of the body.
  ASSERT_TRUE(foreign::writeMsgFile(dir, 2, header("ctl"), "\x01MSGID: 2:240/5 1\rfirst\r second\r", 3));
  area = test::openMsg(dir, BaseOpenMode::kExisting);
  m = test::openMessage(*area, MsgOpenMode::kRead, 2);
  std::string ctl(m->controlLength(), '\0');
  test::readCount(*m, nullptr, 0, 0, nullptr, uint32_t(ctl.size()), ctl.data());
  EXPECT_EQ(ctl, "\x01MSGID: 2:240/5 1");
  EXPECT_EQ(readText(*area, 2), "first\r second\r");
}

TEST_F(MsgDirShared, OldTemporariesGoWithTheNextWrite) {
  std::string dir = iTmp / "area";
  ASSERT_TRUE(Env::get().makeDirs(dir));
  for (const char* name : {"qvtmp-old.tmp", "qvtmp-new.tmp", "other.tmp"}) {
    auto f = Env::get().open(joinPath(dir, name), OpenMode::kTruncate);
    ASSERT_TRUE(f && f->write("x", 1));
  }
  struct timespec old[2] = {{Env::get().now() - 11 * 60, 0}, {Env::get().now() - 11 * 60, 0}};
  for (const char* name : {"qvtmp-old.tmp", "other.tmp"})
    ASSERT_EQ(utimensat(AT_FDCWD, joinPath(dir, name).c_str(), old, 0), 0);
  auto area = test::openMsg(dir, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  // Reading leaves them.
  EXPECT_EQ(area->numMessages(), 0u);
  EXPECT_TRUE(Env::get().exists(joinPath(dir, "qvtmp-old.tmp")));
  auto m = test::openMessage(*area, MsgOpenMode::kCreate, 0);
  MsgHeader h = header("x");
  ASSERT_TRUE(m->write(false, &h, "t\r", 2, 2, 0, nullptr));
  ASSERT_TRUE(m->close());
  EXPECT_FALSE(Env::get().exists(joinPath(dir, "qvtmp-old.tmp")));
  EXPECT_TRUE(Env::get().exists(joinPath(dir, "qvtmp-new.tmp")));  // a writer may still be busy with it
  EXPECT_TRUE(Env::get().exists(joinPath(dir, "other.tmp")));      // not ours
}

// A change of ours killed before each of its changing calls; the other
// program then writes a message in pieces, and the area holds every
// message that was complete, checks clean, and reads the other program's
// text whole.
TEST_F(MsgDirShared, EveryKillPointFollowedByTheOtherWriter) {
  struct Case {
    const char* name;
    std::function<void(MsgArea&)> op;
  } cases[] = {
      {"post",
       [](MsgArea& a) {
         auto m = test::openMessage(a, MsgOpenMode::kCreate, 0);
         MsgHeader h = header("ours");
         if (m && m->write(false, &h, "ours\r", 5, 9, 0, nullptr)) m->write(true, &h, "more", 4, 9, 0, nullptr);
         if (m) m->close();
       }},
      {"header rewrite",
       [](MsgArea& a) {
         auto m = test::openMessage(a, MsgOpenMode::kRead, 2);
         MsgHeader h;
         if (m && test::readCount(*m, &h, 0, 0, nullptr, 0, nullptr) >= 0) {
           h.iAttr |= kAttrReceived;
           m->write(false, &h, nullptr, 0, 0, 0, nullptr);
           m->close();
         }
       }},
      {"deletion", [](MsgArea& a) { a.killMessage(1); }},
  };
  auto makeArea = [&](const std::string& dir) {
    ASSERT_TRUE(Env::get().makeDirs(dir));
    for (uint32_t f = 1; f <= 3; ++f) {
      // Appended, not added: GCC 12 warns falsely (-Wrestrict) at -O3 on "m" + string.
      std::string number = std::to_string(f);
      ASSERT_TRUE(foreign::writeMsgFile(dir, f, header(std::string("m").append(number)),
                                        std::string("text ").append(number).append("\r"), 2));
    }
  };
  for (const Case& c : cases) {
    int n = 0;
    {
      std::string dir = iTmp / (std::string("count ") + c.name);
      makeArea(dir);
      KillEnv env;
      ScopedEnv use(env);
      auto a = test::openMsg(dir, BaseOpenMode::kExisting);
      ASSERT_TRUE(a);
      c.op(*a);
      n = env.changes();
    }
    for (int k = 1; k <= n + 1; ++k) {
      SCOPED_TRACE(std::string(c.name) + ", killed before change " + std::to_string(k) + " of " + std::to_string(n));
      std::string dir = iTmp / std::string("k").append(std::to_string(k)).append(1, c.name[0]);
      makeArea(dir);
      KillEnv env(k, KillEnv::Mode::Kill);
      {
        ScopedEnv use(env);
        auto a = test::openMsg(dir, BaseOpenMode::kExisting);
        ASSERT_TRUE(a);
        c.op(*a);
      }
      ASSERT_TRUE(foreign::writeMsgFile(dir, 9, header("theirs"), "their text in pieces\r", 4));
      BaseReport r;
      Status checked = checkMsgBase(dir, false, &r);
      ASSERT_TRUE(checked) << checked.message();
      EXPECT_TRUE(r.problems.empty()) << r.problems[0];
      auto a = test::openMsg(dir, BaseOpenMode::kExisting);
      ASSERT_TRUE(a);
      std::set<std::string> texts;
      for (uint32_t i = 1; i <= a->numMessages(); ++i) texts.insert(readText(*a, i));
      EXPECT_TRUE(texts.count("their text in pieces\r"));
      for (const char* t : {"text 2\r", "text 3\r"}) EXPECT_TRUE(texts.count(t)) << t;
      if (std::string(c.name) != "deletion") {
        EXPECT_TRUE(texts.count("text 1\r"));
      }
      for (const std::string& t : texts)
        EXPECT_TRUE(t.rfind("text ", 0) == 0 || t == "their text in pieces\r" || t == "ours\rmore" || t == "ours\r")
            << t;
      // Our next post still works and takes a number of its own.
      auto m = test::openMessage(*a, MsgOpenMode::kCreate, 0);
      MsgHeader h = header("after");
      ASSERT_TRUE(m && m->write(false, &h, "after\r", 6, 6, 0, nullptr) && m->close());
      EXPECT_EQ(readText(*a, a->numMessages()), "after\r");
    }
    EXPECT_GT(n, 0) << c.name;
  }
}

}  // namespace
}  // namespace qv
