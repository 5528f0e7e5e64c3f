// A walk over the headers of a base: what it gives matches what opening
// each message gives, in both kinds of base; a Squish base is read in large
// pieces, and a message opened under the lock is read in one piece.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/watchenv.h"
#include "msgbase/squishfmt.h"
#include "support/byteorder.h"
#include "squish_util.h"

namespace qv {
namespace {

using namespace sqtest;

// Checks reading many messages in sequence by comparing what a header walk or a run of opens gives
// with what was stored in a base in a temporary directory. Three of the Squish tests also bound
// the number of reads: they reopen the base under a WatchEnv counting reads of the .sqd file. The
// watch must be in force before the base is opened, and its count is cleared just before the
// measured part, so that opening and locking cost nothing. The samples' keys follow the message
// numbers, which lets a test rebuild the expected message from its number.
struct Seen {
  uint32_t number;
  bool readable;
  MsgHeader header;
};

// The callback returns false at stopAt after recording it, so that message is still in the result.
// The default 0 equals no visited number, since numbering starts at 1, and the walk runs to the
// end. A null header marks an unreadable message and becomes a default MsgHeader.
std::vector<Seen> walk(MsgArea& area, uint32_t from, uint32_t stopAt = 0) {
  std::vector<Seen> out;
  area.readHeaders(from, [&](uint32_t n, const MsgHeader* h) {
    out.push_back({n, h != nullptr, h ? *h : MsgHeader()});
    return n != stopAt;
  });
  return out;
}

// Short texts, then ones whose frames lie far apart or fill a read alone.
size_t textSizeOf(uint32_t key) {
  // Of keys 1 to 30, the four keys 3, 10, 17 and 24 get 12000, the four keys 5, 12, 19 and 26 get
  // 300000, and the other 22 stay short.
  switch (key % 7) {
    case 3: return 12000;
    case 5: return 300000;
    default: return 0;
  }
}

class ReadHeaders : public ::testing::TestWithParam<BaseType> {};

TEST_P(ReadHeaders, GivesWhatOpeningEachMessageGivesFromAnyStartAndStopsWhenAsked) {
  TempDir dir;
  const std::string base = dir / "walked";
  auto area = test::openArea(base, BaseOpenMode::kCreate, GetParam());
  ASSERT_TRUE(area);
  constexpr uint32_t kCount = 30;
  for (uint32_t k = 1; k <= kCount; ++k) ASSERT_NE(store(*area, sample(k, textSizeOf(k))), 0u);
  std::vector<MsgHeader> opened;
  for (uint32_t n = 1; n <= kCount; ++n) {
    Read r;
    ASSERT_TRUE(readMessage(*area, n, &r));
    opened.push_back(r.hdr);
  }
  struct Case {
    uint32_t from, stopAt;
    uint32_t first, last;  // the numbers visited
  };
  // Starting at 0 is the same as starting at 1. Starting at 31 visits nothing, written as last 0
  // below first 1. From 2 stopping at 9 gives eight headers, 9 included.
  const Case cases[] = {
      {1, 0, 1, kCount}, {0, 0, 1, kCount}, {6, 0, 6, kCount}, {kCount, 0, kCount, kCount},
      {kCount + 1, 0, 1, 0}, {2, 9, 2, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.from) + " stopping at " + std::to_string(c.stopAt));
    std::vector<Seen> seen = walk(*area, c.from, c.stopAt);
    ASSERT_EQ(seen.size(), c.last >= c.first ? c.last - c.first + 1 : 0u);
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].number, c.first + i);
      ASSERT_TRUE(seen[i].readable);
      // The reference headers are indexed by number less one: a walk from 6 compares its first
      // header with opened[5].
      EXPECT_TRUE(sameHeader(seen[i].header, opened[seen[i].number - 1])) << "message " << seen[i].number;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ReadHeaders, ::testing::Values(BaseType::kSquish, BaseType::kMsg));

TEST(SquishReadHeaders, ShortFramesAreReadManyAtATimeAndHeldMessagesFollow) {
  TempDir dir;
  const std::string base = dir / "many";
  constexpr uint32_t kStored = 1000;
  {
    auto area = openSquish(base, BaseOpenMode::kCreate);
    ASSERT_TRUE(area);
    for (uint32_t k = 1; k <= kStored; ++k) ASSERT_NE(store(*area, sample(k)), 0u);
  }
  // Files opened under the watch are watched.
  test::WatchEnv watch(Env::host(), test::CallKind::kRead, test::pathEndsWith(".sqd"));
  ScopedEnv use(watch);
  auto area = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  ASSERT_TRUE(area->lock());
  ASSERT_TRUE(area->setBuffered(true, 1 << 20).isOk());
  // Stored after buffering is turned on, so this message is held in memory when the walk starts;
  // the walk must still give it as number 1001.
  ASSERT_NE(store(*area, sample(kStored + 1)), 0u);
  watch.clear();
  std::vector<Seen> seen = walk(*area, 1);
  ASSERT_EQ(seen.size(), kStored + 1) << "the held message is visited too";
  EXPECT_STREQ(seen.back().header.iSubject, sample(kStored + 1).hdr.iSubject);
  for (const Seen& s : seen) EXPECT_TRUE(s.readable) << s.number;
  // The lower bound shows that the watch does see the walk's reads; without it a watch that
  // matched no file would pass the upper bound.
  EXPECT_GE(watch.count(), 1);
  EXPECT_LE(watch.count(), 4) << "a thousand short frames in a few reads";
  area->unlock();
}

TEST(SquishReadHeaders, ADamagedFrameIsGivenAsUnreadableAndTheWalkGoesOn) {
  TempDir dir;
  const std::string base = dir / "damaged";
  {
    auto area = openSquish(base, BaseOpenMode::kCreate);
    ASSERT_TRUE(area);
    for (uint32_t k = 1; k <= 5; ++k) ASSERT_NE(store(*area, sample(k)), 0u);
  }
  // Message 3's frame loses its signature.
  std::string index;
  ASSERT_TRUE(readWholeFile(base + ".sqi", &index));
  // Index records follow message order, so message 3's starts after two records; its first four
  // bytes, little-endian, are the offset of its frame in the .sqd file.
  const uint32_t frame = getLe32(reinterpret_cast<const uint8_t*>(index.data()) + 2 * kSqIndexRecSize);
  {
    auto f = Env::get().open(base + ".sqd", OpenMode::kReadWrite);
    ASSERT_TRUE(f);
    const uint8_t zero[4] = {};
    ASSERT_TRUE(f->writeAt(frame, zero, sizeof zero));
  }
  auto area = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  std::vector<Seen> seen = walk(*area, 1);
  ASSERT_EQ(seen.size(), 5u);
  for (const Seen& s : seen) EXPECT_EQ(s.readable, s.number != 3) << s.number;
  // Entry 3 is message 4, the first after the damaged one.
  EXPECT_STREQ(seen[3].header.iSubject, sample(4).hdr.iSubject);
}

TEST(SquishReadAhead, UnderTheLockAMessageIsReadOnceForItsHeaderTextAndNewHeader) {
  TempDir dir;
  const std::string base = dir / "once";
  constexpr uint32_t kCount = 20;
  std::vector<uint32_t> uids;
  {
    auto area = openSquish(base, BaseOpenMode::kCreate);
    ASSERT_TRUE(area);
    for (uint32_t k = 1; k <= kCount; ++k) uids.push_back(store(*area, sample(k)));
  }
  {
    test::WatchEnv watch(Env::host(), test::CallKind::kRead, test::pathEndsWith(".sqd"));
    ScopedEnv use(watch);
    auto area = openSquish(base, BaseOpenMode::kExisting);
    ASSERT_TRUE(area);
    ASSERT_TRUE(area->lock());
    watch.clear();
    for (uint32_t n = 1; n <= kCount; ++n) {
      auto h = test::openMessage(*area, MsgOpenMode::kRead, n);
      ASSERT_TRUE(h);
      MsgHeader header;
      // One byte more than each length keeps both buffers non-empty, even for a message without
      // control text.
      std::string text(h->textLength() + 1, '\0'), ctrl(h->controlLength() + 1, '\0');
      ASSERT_GE(test::readCount(*h, &header, 0, uint32_t(text.size()), text.data(), uint32_t(ctrl.size()),
                                ctrl.data()),
                0);
      header.iAttr |= kAttrScanned;
      // Null text and zero lengths replace the header alone; the check after reopening expects the
      // stored text with only the scanned bit added.
      ASSERT_TRUE(h->write(false, &header, nullptr, 0, 0, 0, nullptr));
    }
    // Exactly one read for each of the 20 messages: neither the separate fetch of header and text
    // nor the header rewrite may add another.
    EXPECT_EQ(watch.count(), int(kCount));
    area->unlock();
  }
  auto area = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  for (uint32_t n = 1; n <= kCount; ++n)
    EXPECT_TRUE(matches(*area, n, sample(n), uids[n - 1], kAttrScanned)) << n;
  EXPECT_TRUE(clean(base));
}

TEST(SquishReadAhead, AWalkReadsManyFramesAtOnceAndSeesEveryChangeOfItsOwn) {
  TempDir dir;
  const std::string base = dir / "walk";
  constexpr uint32_t kCount = 40;
  std::vector<uint32_t> uids;
  {
    auto area = openSquish(base, BaseOpenMode::kCreate);
    ASSERT_TRUE(area);
    for (uint32_t k = 1; k <= kCount; ++k) uids.push_back(store(*area, sample(k)));
    // A free frame for the held message below.
    ASSERT_TRUE(area->killMessage(20));
    // Message 21 becomes number 20 after the deletion. Dropping entry 19 keeps uids[n - 1] the id
    // of message n, with 39 left.
    uids.erase(uids.begin() + 19);
  }
  test::WatchEnv watch(Env::host(), test::CallKind::kRead, test::pathEndsWith(".sqd"));
  ScopedEnv use(watch);
  auto area = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_TRUE(area);
  ASSERT_TRUE(area->lock());
  watch.clear();
  for (uint32_t n = 1; n <= 10; ++n) EXPECT_TRUE(matches(*area, n, sample(n), uids[n - 1])) << n;
  EXPECT_LE(watch.count(), 3) << "ten short messages opened in a row";
  // A header rewritten between two opens is read as written.
  {
    auto h = test::openMessage(*area, MsgOpenMode::kRead, 11);
    ASSERT_TRUE(h);
    MsgHeader header;
    ASSERT_GE(test::readCount(*h, &header, 0, 0, nullptr, 0, nullptr), 0);
    header.setSubject("Rewritten");
    ASSERT_TRUE(h->write(false, &header, nullptr, 0, 0, 0, nullptr));
  }
  Read r;
  ASSERT_TRUE(readMessage(*area, 11, &r));
  EXPECT_STREQ(r.hdr.iSubject, "Rewritten");
  EXPECT_TRUE(matches(*area, 12, sample(12), uids[11]));
  // A held message goes into the free frame while what was read ahead holds it.
  EXPECT_TRUE(matches(*area, 19, sample(19), uids[18]));
  ASSERT_TRUE(area->setBuffered(true, 1 << 20).isOk());
  const uint32_t uid = store(*area, sample(99, 30));
  ASSERT_NE(uid, 0u);
  // Ends the buffering, so the held message must now be in the base; the checks below would fail
  // if stale read-ahead bytes were used for it.
  ASSERT_TRUE(area->setBuffered(false, 0).isOk());
  // The new message is number 40, after the 39 that remained, wherever its frame lies. Numbers 20
  // to 39 carry keys 21 to 40.
  EXPECT_TRUE(matches(*area, kCount, sample(99, 30), uid));
  for (uint32_t n = 20; n < kCount; ++n) EXPECT_TRUE(matches(*area, n, sample(n + 1), uids[n - 1])) << n;
  area->unlock();
  // The area is closed before the files are checked as a whole.
  area.reset();
  EXPECT_TRUE(clean(base));
}

}  // namespace
}  // namespace qv
