// The header pass: every message once, as the area's own reads give it;
// reply fields written in place leave the rest of the base as it was; a
// damaged frame and a *.MSG base go through the area.
#include "msgbase/headerpass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bases.h"
#include "common/files.h"
#include "common/tempdir.h"
#include "msgbase/msgdir.h"
#include "msgbase/squish.h"
#include "support/byteorder.h"

namespace qv {
namespace {

// One message in a form two readers can be compared by. The control text is a copy, so it stays
// usable after the callback that was given a view of it has returned.
struct Read {
  uint32_t uid = 0;
  MsgHeader header;
  std::string control;
};

// Each TEST_P runs once per base type on a fresh directory. The area is locked in SetUp and stays
// locked while a pass walks the same base by its path; only the links test unlocks it, before the
// base is checked.
class HeaderPassTest : public ::testing::TestWithParam<BaseType> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(iDir.path().empty());
    // A *.MSG base is a directory, so it is made before the area is opened on it.
    if (GetParam() == BaseType::kMsg) {
      ASSERT_TRUE(Env::host().makeDir(path()));
    }
    iArea = test::openArea(path(), BaseOpenMode::kCreateIfMissing, GetParam(), kEchoArea);
    ASSERT_TRUE(iArea && iArea->lock());
  }

  std::string path() const { return iDir / "base"; }

  // An ASSERT in here leaves only this helper, not the test that called it, so a message that
  // failed to post shows up later as a wrong count or a missing number.
  void post(const std::string& control, size_t textSize = 500) {
    MsgHeader h;
    h.setFrom("Sysop");
    h.setTo("All");
    h.setSubject("Subject");
    // A reply link that is not zero, so that a pass which lost the field, or a link written into
    // the wrong message, is noticed.
    h.iReplyTo = 7;
    const std::string text(textSize, 'x');
    std::unique_ptr<MsgHandle> m = test::openMessage(*iArea, MsgOpenMode::kCreate, 0);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->write(false, &h, text.data(), uint32_t(text.size()), uint32_t(text.size()),
                         uint32_t(control.size()), control.data()));
    ASSERT_TRUE(m->close());
  }

  // What the area's own calls give for message n, control cut to max.
  Read direct(uint32_t n, uint32_t max) {
    Read r;
    std::unique_ptr<MsgHandle> h = test::openMessage(*iArea, MsgOpenMode::kRead, long(n));
    if (!h) return r;
    // One byte more than max, and that last byte is forced to NUL below; taking the text as a C
    // string then gives at most max characters, or fewer where the control ends earlier.
    std::string control(max + 1, '\0');
    EXPECT_TRUE(h->read(&r.header, 0, 0, nullptr, max + 1, control.data(), nullptr).isOk());
    control[max] = '\0';
    r.control = control.c_str();
    r.uid = h->uid();
    return r;
  }

  // Results are keyed by message number, so the order of the walk does not matter. A message that
  // fails is not in the map, and without a failed list the caller sees it only by the map's size.
  std::map<uint32_t, Read> pass(HeaderPass& p, uint32_t max, std::vector<uint32_t>* failed = nullptr) {
    std::map<uint32_t, Read> out;
    uint32_t n = p.readAll(
        max,
        [&](uint32_t number, uint32_t uid, const MsgHeader& h, std::string_view control) {
          // Checked before the assignment, which would silently replace an earlier entry for the
          // same number.
          EXPECT_EQ(out.count(number), 0u) << "once: " << number;
          out[number] = Read{uid, h, std::string(control)};
        },
        [&](uint32_t number, const Status&) {
          if (failed) failed->push_back(number);
        });
    EXPECT_EQ(n, iArea->numMessages());
    return out;
  }

  test::TempDir iDir{"qv-headerpass"};
  std::unique_ptr<MsgArea> iArea;
};

TEST_P(HeaderPassTest, EveryMessageOnceAsTheAreaGivesIt) {
  post("\x01MSGID: 1:2/3 0001");
  post(std::string("\x01MSGID: 1:2/3 0002\x01") + std::string(300, 'c'), 3 << 20);  // beyond one read
  post("");
  post("\x01REPLY: 1:2/3 0001", 10);
  // The first limit leaves every control whole. The second cuts only message 2, whose control is
  // 19 characters followed by 300 of 'c': what remains is those 19 and one 'c'. The 18-character
  // controls of messages 1 and 4 stay as they are.
  for (uint32_t max : {4095u, 20u}) {
    HeaderPass p(*iArea, path(), GetParam());
    std::map<uint32_t, Read> got = pass(p, max);
    ASSERT_EQ(got.size(), 4u) << max;
    for (uint32_t n = 1; n <= 4; ++n) {
      const Read want = direct(n, max);
      EXPECT_EQ(got[n].uid, want.uid) << n;
      EXPECT_EQ(got[n].control, want.control) << n;
      EXPECT_EQ(got[n].header.iReplyTo, want.header.iReplyTo) << n;
      EXPECT_STREQ(got[n].header.iSubject, want.header.iSubject) << n;
      EXPECT_EQ(got[n].header.iAttr, want.header.iAttr) << n;
    }
  }
}

TEST_P(HeaderPassTest, LinksWrittenLeaveTheRestOfTheHeader) {
  post("\x01MSGID: 1:2/3 0001");
  post("\x01MSGID: 1:2/3 0002");
  const Read before = direct(2, 100);
  {
    HeaderPass p(*iArea, path(), GetParam());
    pass(p, 100);
    const uint32_t replies[kReplySlots] = {5, 4, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(p.writeLinks(2, 3, replies));
  }
  const Read after = direct(2, 100);
  EXPECT_EQ(after.header.iReplyTo, 3u);
  EXPECT_EQ(after.header.iReplies[0], 5u);
  // *.MSG keeps one reply slot.
  EXPECT_EQ(after.header.iReplies[1], GetParam() == BaseType::kSquish ? 4u : 0u);
  EXPECT_STREQ(after.header.iSubject, before.header.iSubject);
  EXPECT_EQ(after.header.iAttr, before.header.iAttr);
  EXPECT_EQ(after.control, before.control);
  EXPECT_EQ(direct(1, 100).header.iReplyTo, 7u) << "the other message is untouched";
  // The checkers open the base by its path, so the area gives up its lock and its files first.
  iArea->unlock();
  iArea->close();
  BaseReport report;
  Status st = GetParam() == BaseType::kSquish ? checkSquishBase(path(), &report) : checkMsgBase(path(), true, &report);
  EXPECT_TRUE(st.isOk()) << st.message();
  // The streamed text is evaluated only when the expectation fails, so problems[0] is never taken
  // from an empty list.
  EXPECT_TRUE(report.problems.empty()) << report.problems[0];
}

// Frames close together are read through in large reads, and a long text
// between two frames is skipped: every message still reads as the area
// gives it, a control longer than a read first takes included.
TEST_P(HeaderPassTest, LongTextsAreSkippedAndEveryMessageStillReads) {
  const struct {
    size_t control, text;
  } cases[] = {{20, 10},    {20, 100000}, {3000, 10},  {20, 10},    {600, 70000},
               {20, 17000}, {4000, 15000}, {20, 16500}, {20, 5},     {300, 200000}};
  size_t texts = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string control = "\x01MSGID: 1:2/3 " + std::to_string(i) + "\x01";
    // The text before this is 16 characters and the shortest case asks for 20, so the resize pads
    // and never cuts the MSGID.
    control.resize(cases[i].control, 'c');
    post(control, cases[i].text);
    texts += cases[i].text;
  }
  // What is read of the data file, through the area and the pass.
  class Counting : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e, OpenRule r) override {
      std::unique_ptr<File> f = EnvWrapper::open(p, m, e, r);
      // Only the Squish data file is counted. A *.MSG area has no such file, its count stays 0,
      // and the limit at the end is checked for Squish alone.
      if (!f || !p.ends_with(".sqd")) return f;
      class Counted : public FileWrapper {
       public:
        Counted(std::unique_ptr<File> f, uint64_t* bytes) : FileWrapper(std::move(f)), iBytes(bytes) {}
        long readAt(uint64_t o, void* b, size_t n) override {
          const long got = FileWrapper::readAt(o, b, n);
          // Counts the bytes delivered, not those asked for: a short read adds what it gave and a
          // failed one adds nothing.
          if (got > 0) *iBytes += uint64_t(got);
          return got;
        }

       private:
        // Points into the Counting object, which must therefore outlive every file it opened.
        uint64_t* iBytes;
      };
      return std::make_unique<Counted>(std::move(f), &iBytes);
    }
    uint64_t iBytes = 0;
  };
  for (uint32_t max : {4095u, 100u}) {
    Counting counting(Env::host());
    std::map<uint32_t, Read> got;
    {
      // Set before the pass is made, so that the files the pass opens are wrapped. The pass is
      // destroyed first and the environment restored after it, which keeps the direct reads below
      // out of the count.
      ScopedEnv scoped(counting);
      HeaderPass p(*iArea, path(), GetParam());
      got = pass(p, max);
    }
    ASSERT_EQ(got.size(), std::size(cases)) << max;
    for (uint32_t n = 1; n <= std::size(cases); ++n) {
      const Read want = direct(n, max);
      EXPECT_EQ(got[n].uid, want.uid) << n;
      EXPECT_EQ(got[n].control, want.control) << n;
      EXPECT_EQ(got[n].header.iReplyTo, want.header.iReplyTo) << n;
    }
    if (GetParam() == BaseType::kSquish) {
      // The texts add up to 418535 bytes, so a pass may read fewer than 104633 from the data file;
      // one that read through the long texts would go far beyond that.
      EXPECT_LT(counting.iBytes, texts / 4) << max;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bases, HeaderPassTest, ::testing::Values(BaseType::kSquish, BaseType::kMsg),
                         [](const auto& info) { return info.param == BaseType::kSquish ? "Squish" : "Msg"; });

TEST(HeaderPassSquishTest, ADamagedFrameIsReadThroughTheAreaAndTheRestAsItLies) {
  test::TempDir dir("qv-headerpass");
  const std::string base = dir / "base";
  std::unique_ptr<MsgArea> area = test::openArea(base, BaseOpenMode::kCreateIfMissing, BaseType::kSquish);
  ASSERT_TRUE(area && area->lock());
  for (int i = 0; i < 3; ++i) {
    MsgHeader h;
    std::unique_ptr<MsgHandle> m = test::openMessage(*area, MsgOpenMode::kCreate, 0);
    ASSERT_TRUE(m && m->write(false, &h, "x", 1, 1, 0, nullptr) && m->close());
  }
  // The second frame's signature spoilt.
  std::string sqi = test::fileBytes(base + ".sqi");
  // Index records are 12 bytes and begin with the frame offset, so byte 12 starts the record of
  // message 2.
  const uint32_t frame = getLe32(reinterpret_cast<const uint8_t*>(sqi.data()) + 12);
  std::string sqd = test::fileBytes(base + ".sqd");
  sqd[frame] = 0;
  test::writeBytes(base + ".sqd", sqd);

  HeaderPass p(*area, base, BaseType::kSquish);
  std::vector<uint32_t> read, failed;
  p.readAll(
      100, [&](uint32_t n, uint32_t, const MsgHeader&, std::string_view) { read.push_back(n); },
      [&](uint32_t n, const Status& why) {
        failed.push_back(n);
        EXPECT_NE(why.message().find(base), std::string::npos) << why.message();
      });
  // The test does not depend on the order in which the messages are given.
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(failed, (std::vector<uint32_t>{2}));
  const uint32_t none[kReplySlots] = {};
  EXPECT_FALSE(p.writeLinks(2, 1, none)) << "nothing is written into a damaged frame";
  // Compared with the copy that already holds the spoilt byte, so any write at all into the data
  // file would show.
  EXPECT_EQ(test::fileBytes(base + ".sqd"), sqd);
}

// A walk for one addressee reads the headers the index points to, and all
// of them once the index is seen to be wrong or left out.
TEST(HeaderPassSquishTest, AWalkForOneAddresseeTrustsTheIndexHashOnlyWhileItHolds) {
  struct Case {
    const char* what;
    uint32_t spoilt;  // the message whose index hash is replaced (0: none)
    uint32_t hash;
    std::vector<uint32_t> given;
  };
  const uint32_t robot = squishHash("areafix", 7, false);
  // Messages 2 and 4 are the robot's, in two spellings. The received bit does not make a hash
  // wrong, but a zero hash, or the robot's hash on a message to Sysop, makes the walk give all
  // four, so a caller has to compare the name itself.
  const Case cases[] = {
      {"as written", 0, 0, {2, 4}},
      {"with the received bit", 2, robot | 0x80000000u, {2, 4}},
      {"a hash left out", 3, 0, {1, 2, 3, 4}},
      {"the robot's hash on another's message", 1, robot, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir("qv-headerpass");
    const std::string base = dir / "base";
    std::unique_ptr<MsgArea> area = test::openArea(base, BaseOpenMode::kCreateIfMissing, BaseType::kSquish);
    ASSERT_TRUE(area && area->lock());
    for (const char* to : {"Sysop", "AreaFix", "All", "areafix"}) {
      MsgHeader h;
      h.setTo(to);
      const std::string text(2000, 'x');
      std::unique_ptr<MsgHandle> m = test::openMessage(*area, MsgOpenMode::kCreate, 0);
      ASSERT_TRUE(m && m->write(false, &h, text.data(), uint32_t(text.size()), uint32_t(text.size()), 0, nullptr) &&
                  m->close());
    }
    if (c.spoilt) {
      std::string sqi = test::fileBytes(base + ".sqi");
      // The hash is the third field of a record: for message 3 it lies at 12 * 2 + 8 = 32.
      putLe32(reinterpret_cast<uint8_t*>(sqi.data()) + 12 * (c.spoilt - 1) + 8, c.hash);
      test::writeBytes(base + ".sqi", sqi);
    }
    HeaderPass p(*area, base, BaseType::kSquish);
    std::vector<uint32_t> given;
    std::vector<std::string> names;
    // The result is 4 in every case, even when only two headers are given: it counts the messages
    // of the base, not the calls made.
    EXPECT_EQ(p.readAddressedTo(
                  "areafix",
                  [&](uint32_t n, uint32_t uid, const MsgHeader& h, std::string_view control) {
                    given.push_back(n);
                    EXPECT_EQ(uid, area->msgnToUid(n));
                    EXPECT_TRUE(control.empty());
                    names.emplace_back(h.iTo);
                  },
                  [&](uint32_t n, const Status&) { ADD_FAILURE() << "message " << n << " not read"; }),
              4u);
    std::sort(given.begin(), given.end());
    EXPECT_EQ(given, c.given);
    // Whichever way the walk went, both of the robot's messages are among those given, with the
    // name spelt as it was stored.
    EXPECT_EQ(std::count(names.begin(), names.end(), "AreaFix") + std::count(names.begin(), names.end(), "areafix"), 2);
  }
}

}  // namespace
}  // namespace qv
