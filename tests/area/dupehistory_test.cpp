// The duplicate check's pieces: the key and its fixed hash, the set of
// keys, the history file (ring, resize, damage, failure) and what a flush
// point's verdicts do to it.
#include "area/dupehistory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/faultenv.h"
#include "common/logsink.h"
#include "common/tempdir.h"
#include "packet/pktmsg.h"
#include "platform/env.h"
#include "support/byteorder.h"

namespace qv {
namespace {

uint64_t fnv(std::string_view s) {
  Fnv1a64 h;
  h.add(s.data(), s.size());
  return h.value();
}

TEST(Fnv1a64Test, GivesThePublishedValues) {
  EXPECT_EQ(fnv(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv("foobar"), 0x85944171f73967e8ull);
}

// A message of the toss as its fields read.
struct Fields {
  std::string msgid, from = "Joe", to = "All", subject = "Hi", date = "05 Mar 26  14:03:09",
                     body = "Hello\r * Origin: here (2:240/5)";
};

uint64_t keyOf(const std::string& tag, const Fields& f, const std::string& seenBy = "") {
  PackedMessage m;
  if (!f.msgid.empty()) m.addControlLine("MSGID: " + f.msgid);
  m.addControlLine("PID: test");
  m.iHeader.setFrom(f.from.c_str());
  m.iHeader.setTo(f.to.c_str());
  m.iHeader.setSubject(f.subject.c_str());
  m.iHeader.setDateText(f.date.c_str());
  m.iBody = f.body + seenBy;
  m.parseSeenByPath();
  return dupeKey(tag, m);
}

TEST(DupeKeyTest, TheSameMessageGivesTheSameKeyAndAnyFieldChangesIt) {
  Fields withId;
  withId.msgid = "2:240/5 12345678";
  const uint64_t idKey = keyOf("FIDO.TEST", withId);
  EXPECT_NE(idKey, 0u);
  EXPECT_EQ(keyOf("fido.test", withId), idKey) << "tags are case-blind";
  Fields other = withId;
  other.body = "another text";
  other.from = "Someone else";
  EXPECT_EQ(keyOf("FIDO.TEST", other), idKey) << "with a MSGID only it counts";
  other.msgid = "2:240/5 12345679";
  EXPECT_NE(keyOf("FIDO.TEST", other), idKey);
  EXPECT_NE(keyOf("FIDO.OTHER", withId), idKey);

  const Fields plain;
  const uint64_t plainKey = keyOf("FIDO.TEST", plain);
  EXPECT_EQ(keyOf("FIDO.TEST", plain, "\rSEEN-BY: 240/5 7\r\x01PATH: 240/5\r"), plainKey)
      << "SEEN-BY and PATH lines are not part of it";
  Fields endsWithCr = plain;
  endsWithCr.body += "\r";
  EXPECT_EQ(keyOf("FIDO.TEST", endsWithCr), plainKey) << "a line end after the last line";
  std::vector<Fields> changed(6, plain);
  changed[0].from = "Jo";
  changed[1].to = "Al";
  changed[2].subject = "Hi!";
  changed[3].date = "06 Mar 26  14:03:09";
  changed[4].body = "Hello\r * Origin: there (2:240/5)";
  // The fields are length-prefixed: moving a byte from one to the next is
  // another message.
  changed[5].from = "Jo";
  changed[5].to = "eAll";
  std::set<uint64_t> keys{plainKey};
  for (const Fields& f : changed) EXPECT_TRUE(keys.insert(keyOf("FIDO.TEST", f)).second) << f.from << f.to;
}

TEST(KeySetTest, KeepsWhatARandomRunOfInsertsAndErasesKeeps) {
  // A small table, so that keys collide and wrap around its end.
  KeySet set(64);
  std::set<uint64_t> model;
  std::mt19937_64 rnd(7);
  std::vector<uint64_t> pool;
  for (int i = 0; i < 200; ++i) pool.push_back(rnd() | 1);
  pool.push_back(~uint64_t(0));  // the last slot's home
  for (int step = 0; step < 20000; ++step) {
    const uint64_t key = pool[rnd() % pool.size()];
    if (rnd() % 3 == 0) {
      EXPECT_EQ(set.erase(key), model.erase(key) == 1);
    } else {
      EXPECT_EQ(set.insert(key), model.insert(key).second);
    }
    ASSERT_EQ(set.size(), model.size());
  }
  for (uint64_t key : pool) EXPECT_EQ(set.has(key), model.count(key) == 1) << key;
  // Many at once, as a write pushes keys out of the file: the same.
  const std::vector<uint64_t> half(pool.begin(), pool.begin() + pool.size() / 2);
  set.eraseMany(half.data(), half.size());
  for (uint64_t key : half) model.erase(key);
  ASSERT_EQ(set.size(), model.size());
  for (uint64_t key : pool) EXPECT_EQ(set.has(key), model.count(key) == 1) << key;
  EXPECT_FALSE(set.insert(0)) << "0 is the empty slot";
  EXPECT_FALSE(set.has(0));
}

TEST(KeySetTest, StaysWithinItsSlotsAndGrowsOnlyPastThem) {
  KeySet set(1000);
  EXPECT_LE(set.slotCount() * 8, 1000u * 14 + 64) << "at most 14 bytes a key it was sized for";
  std::mt19937_64 rnd(1);
  std::vector<uint64_t> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back(rnd() | 1);
  for (uint64_t k : keys) set.insert(k);
  const size_t slots = set.slotCount();
  EXPECT_EQ(set.size(), 1000u);
  // Ten times as many: it grows and keeps them all.
  for (int i = 0; i < 9000; ++i) keys.push_back(rnd() | 1);
  for (size_t i = 1000; i < keys.size(); ++i) set.insert(keys[i]);
  EXPECT_GT(set.slotCount(), slots);
  for (uint64_t k : keys) ASSERT_TRUE(set.has(k));
}

class DupeHistoryTest : public ::testing::Test {
 protected:
  std::string file() const { return iDir / kDupeHistoryName; }

  std::vector<DupeRecord> records(uint32_t* capacity = nullptr) {
    std::vector<DupeRecord> out;
    uint32_t n = 0;
    Status st = readDupeFile(file(), &n, [&](uint32_t, const DupeRecord& r) { out.push_back(r); });
    EXPECT_TRUE(st.isOk()) << st.message();
    if (capacity) *capacity = n;
    return out;
  }

  void put(const std::string& bytes) {
    auto f = Env::host().open(file(), OpenMode::kTruncate);
    ASSERT_TRUE(f && f->write(bytes.data(), bytes.size()));
  }
  std::string bytes() {
    std::string s;
    EXPECT_TRUE(readWholeFile(file(), &s));
    return s;
  }

  test::TempDir iDir;
  test::CapturedLog iLog;
};

TEST_F(DupeHistoryTest, RemembersTheLastNKeysAcrossRuns) {
  {
    DupeHistory h(file(), 5);
    h.load();
    EXPECT_EQ(iLog.take(), "") << "a missing history is a new one, silently";
    for (uint64_t k : {11, 12, 13}) EXPECT_TRUE(h.enter(k));
    EXPECT_TRUE(h.write({11, 12, 13}));
  }
  EXPECT_EQ(Env::host().fileSize(file()), int64_t(kDupeHeaderSize + 3 * kDupeRecordSize));
  {
    DupeHistory h(file(), 5);
    h.load();
    for (uint64_t k : {11, 12, 13}) EXPECT_TRUE(h.contains(k));
    EXPECT_FALSE(h.contains(14));
    // Four more: the ring wraps and the oldest two go, from the set too.
    for (uint64_t k : {14, 15, 16, 17}) h.enter(k);
    EXPECT_TRUE(h.write({14, 15, 16, 17}));
    EXPECT_FALSE(h.contains(11));
    EXPECT_FALSE(h.contains(12));
    EXPECT_TRUE(h.contains(13));
  }
  EXPECT_EQ(Env::host().fileSize(file()), int64_t(kDupeHeaderSize + 5 * kDupeRecordSize)) << "never more than N";
  uint32_t n = 0;
  std::vector<DupeRecord> r = records(&n);
  EXPECT_EQ(n, 5u);
  ASSERT_EQ(r.size(), 5u);
  // Slot order: 16 and 17 wrapped to the front; numbers go on.
  const uint64_t keys[] = {16, 17, 13, 14, 15}, numbers[] = {6, 7, 3, 4, 5};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r[i].iKey, keys[i]);
    EXPECT_EQ(r[i].iSequence, numbers[i]);
    EXPECT_GT(r[i].iTime, 0);
  }
  DupeHistory again(file(), 5);
  again.load();
  for (uint64_t k : {13, 14, 15, 16, 17}) EXPECT_TRUE(again.contains(k));
  EXPECT_EQ(again.size(), 5u);
  EXPECT_TRUE(again.write({18}));
  EXPECT_EQ(records()[2].iKey, 18u) << "the next slot follows the highest number";
}

TEST_F(DupeHistoryTest, TheFileIsLittleEndianWithItsHeader) {
  DupeHistory h(file(), 3);
  h.load();
  EXPECT_TRUE(h.write({0x0102030405060708ull}));
  const std::string s = bytes();
  ASSERT_EQ(s.size(), kDupeHeaderSize + kDupeRecordSize);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  EXPECT_EQ(s.substr(0, 4), "QVDH");
  EXPECT_EQ(getLe32(p + 4), kDupeFormatVersion);
  EXPECT_EQ(getLe32(p + 8), 3u);
  EXPECT_EQ(getLe32(p + 12), kDupeRecordSize);
  EXPECT_EQ(p[16], 0x08);
  EXPECT_EQ(p[23], 0x01);
  EXPECT_EQ(getLe64(p + 24), 1u);
}

TEST_F(DupeHistoryTest, AnotherNKeepsTheNewestRecords) {
  {
    DupeHistory h(file(), 6);
    h.load();
    EXPECT_TRUE(h.write({1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(h.write({7, 8}));  // wraps: slots hold 7 8 3 4 5 6
  }
  {
    DupeHistory smaller(file(), 3);
    smaller.load();
    EXPECT_EQ(iLog.take(), "");
    EXPECT_EQ(smaller.size(), 3u);
    for (uint64_t k : {6, 7, 8}) EXPECT_TRUE(smaller.contains(k)) << k;
    EXPECT_FALSE(smaller.contains(5));
    EXPECT_TRUE(smaller.write({9}));
  }
  uint32_t n = 0;
  std::vector<DupeRecord> r = records(&n);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].iKey, 9u);
  {
    DupeHistory larger(file(), 10);
    larger.load();
    for (uint64_t k : {7, 8, 9}) EXPECT_TRUE(larger.contains(k));
    EXPECT_TRUE(larger.write({10}));
  }
  r = records(&n);
  EXPECT_EQ(n, 10u);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[3].iKey, 10u);
}

// What a history that cannot be read whole becomes: set aside, never over
// an earlier one, and a new one started that works.
TEST_F(DupeHistoryTest, ADamagedHistoryIsSetAsideAndANewOneStarted) {
  std::string good;
  {
    DupeHistory h(file(), 4);
    h.load();
    EXPECT_TRUE(h.write({21, 22}));
  }
  good = bytes();
  std::string wrongVersion = good;
  wrongVersion[4] = 9;
  std::string tooLong = good + std::string(3 * kDupeRecordSize, '\1');
  std::mt19937 rnd(3);
  std::string random(400, '\0');
  for (char& c : random) c = char(rnd());
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"cut inside its header", good.substr(0, 10)},
      {"random bytes", random},
      {"a version not known", wrongVersion},
      {"more records than its N", tooLong},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.content);
    DupeHistory h(file(), 4);
    h.load();
    const std::string aside = n == 0 ? file() + ".bad" : file() + "." + std::to_string(n) + ".bad";
    EXPECT_NE(iLog.take().find("set aside as '" + aside + "'"), std::string::npos);
    std::string kept;
    EXPECT_TRUE(readWholeFile(aside, &kept));
    EXPECT_EQ(kept, c.content) << "set aside as it was";
    EXPECT_FALSE(Env::host().exists(file()));
    EXPECT_EQ(h.size(), 0u);
    EXPECT_TRUE(h.write({31}));
    EXPECT_EQ(records().size(), 1u);
    ++n;
  }
}

TEST_F(DupeHistoryTest, ATornOrCutRecordIsReadAsTheRest) {
  {
    DupeHistory h(file(), 4);
    h.load();
    EXPECT_TRUE(h.write({21, 22, 23}));
  }
  const std::string whole = bytes();
  // The last record half there (a kill as the file grew), then one of
  // three that lost its sequence number's high bytes.
  put(whole.substr(0, whole.size() - kDupeRecordSize / 2));
  {
    DupeHistory h(file(), 4);
    h.load();
    EXPECT_EQ(iLog.take(), "");
    EXPECT_TRUE(h.contains(21));
    EXPECT_TRUE(h.contains(22));
    EXPECT_FALSE(h.contains(23));
    EXPECT_TRUE(h.write({24}));
  }
  std::vector<DupeRecord> r = records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].iKey, 24u) << "the torn record's slot is taken again";
  // An empty file is what a run killed right after creating it leaves.
  put("");
  DupeHistory empty(file(), 4);
  empty.load();
  EXPECT_EQ(iLog.take(), "");
  EXPECT_TRUE(empty.write({25}));
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(DupeHistoryTest, AFifoInItsPlaceIsSetAsideWithoutBlocking) {
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  DupeHistory h(file(), 4);
  h.load();
  EXPECT_NE(iLog.take().find("set aside as '" + file() + ".bad'"), std::string::npos);
  FileInfo info;
  ASSERT_TRUE(Env::host().fileInfo(file() + ".bad", &info, false));
  EXPECT_EQ(info.kind, FileKind::kOther);
  EXPECT_TRUE(h.write({1}));
  EXPECT_TRUE(Env::host().isFile(file()));
}

TEST_F(DupeHistoryTest, AHistoryThatCannotBeWrittenIsSaidOnceAndForgets) {
  test::FailEnv env;
  env.add({.kinds = test::CallKind::kWrite, .where = test::pathIs(file()), .times = test::Fault::kOnward,
           .error = ENOSPC});
  ScopedEnv use(env);
  DupeHistory h(file(), 4);
  h.load();
  h.enter(41);
  EXPECT_FALSE(h.write({41}));
  EXPECT_FALSE(h.write({42}));
  const std::string log = iLog.take();
  EXPECT_NE(log.find("Unable to write the duplicate history"), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
  EXPECT_TRUE(h.contains(41)) << "the run still knows it";
  // The next command's history says it again.
  DupeHistory next(file(), 4);
  next.load();
  EXPECT_FALSE(next.write({43}));
  EXPECT_NE(iLog.take(), "");
}

// A flush point's verdicts: what was written out is written, what went
// back leaves the set and takes its duplicates with it.
TEST_F(DupeHistoryTest, SettleWritesWhatWasWrittenOutAndTakesBackWithTheOriginal) {
  DupeHistory h(file(), 100);
  h.load();
  for (uint64_t k : {1, 2, 3}) h.enter(k);
  auto placed = [](uint64_t key, bool duplicate) {
    PlacedMessage m;
    m.iDupeKey = key;
    m.iDuplicate = duplicate;
    return m;
  };
  std::vector<PacketVerdict> v(3);
  // Written out: 1, and a duplicate of it.
  v[0].iPacket.iPlaced = {placed(1, false), placed(1, true)};
  // 2 went back with its base, 3 was written out.
  v[1].iKind = PacketVerdict::Kind::kKeepRest;
  v[1].iPacket.iPlaced = {placed(2, false), placed(3, false)};
  v[1].iKeep = {true, false};
  // A later packet written out whole: its duplicate of 2 must go back too.
  v[2].iPacket.iPlaced = {placed(0, false), placed(2, true), placed(3, true)};
  h.settle(&v);
  EXPECT_EQ(v[0].iKind, PacketVerdict::Kind::kDone);
  EXPECT_EQ(v[2].iKind, PacketVerdict::Kind::kKeepRest);
  EXPECT_EQ(v[2].iKeep, (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(h.contains(1));
  EXPECT_FALSE(h.contains(2));
  EXPECT_TRUE(h.contains(3));
  std::vector<DupeRecord> r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].iKey, 1u);
  EXPECT_EQ(r[1].iKey, 3u);
}

}  // namespace
}  // namespace qv
