// Squish bases shared with another program: the foreign writer of
// foreignbase.h works on the base after every point where one of our
// changes can be killed, and then both it and our checker must find the base
// clean, with every message that was complete before the kill.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "common/faultenv.h"
#include "common/killpoints.h"
#include "common/standinenv.h"
#include "common/watchenv.h"
#include "foreignbase.h"
#include "msgbase/squishfmt.h"
#include "msgbase/squishjournal.h"
#include "squish_util.h"

namespace qv {
namespace {

using namespace sqtest;
using test::KillEnv;

std::string bytesOf(const std::string& path) {
  std::string s;
  readWholeFile(path, &s);
  return s;
}

// A message the foreign writer stores: the same bytes as sample(key).
foreign::Message foreignSample(uint32_t key) {
  Sample s = sample(key);
  return {s.hdr, s.ctrl, s.body + s.tail};
}

// unique id -> sample key of every message a base must hold.
using Model = std::map<uint32_t, uint32_t>;

void copyBase(const std::string& from, const std::string& to) {
  for (const char* ext : {".sqd", ".sqi", ".sqj"}) {
    Env::get().remove(to + ext);
    if (Env::get().exists(from + ext)) {
      ASSERT_TRUE(writeFileAtomically(to + ext, bytesOf(from + ext)));
    }
  }
}

// Both programs find the base clean, and it holds every message of the
// model, each exactly (attribute bits in ignore aside); other messages are
// allowed only for uids in mayVanish.
void expectClean(const std::string& base, const Model& model, const std::string& where,
                 const std::set<uint32_t>& mayVanish = {}, uint32_t ignore = 0) {
  SCOPED_TRACE(where);
  std::string why;
  EXPECT_TRUE(clean(base, &why)) << why;
  foreign::SquishWriter w(base);
  ASSERT_TRUE(w.open(&why)) << why;
  EXPECT_TRUE(w.valid(&why)) << why;
  auto a = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_TRUE(a);
  for (const auto& [uid, key] : model) {
    uint32_t n = a->uidToMsgn(uid);
    ASSERT_NE(n, 0u) << "message " << uid << " lost";
    EXPECT_TRUE(matches(*a, n, sample(key), uid, ignore)) << "message " << uid;
  }
  for (uint32_t n = 1; n <= a->numMessages(); ++n) {
    uint32_t uid = a->msgnToUid(n);  // 0: a record another writer never finished
    EXPECT_TRUE(uid == 0 || model.count(uid) || mayVanish.count(uid)) << "message " << uid << " should not be there";
  }
}

// Our next writing open: the lock finishes or repairs what was left.
void ourNextWriter(const std::string& base) {
  auto a = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->lock());
  a->unlock();
}

// A base of ten messages, two of them deleted, so that free frames are
// there to be taken.
Model makeBase(const std::string& base) {
  Model m;
  auto a = openSquish(base, BaseOpenMode::kCreate);
  EXPECT_TRUE(a);
  for (uint32_t k = 1; k <= 10; ++k) m[store(*a, sample(k))] = k;
  for (uint32_t n : {7u, 3u}) {
    m.erase(a->msgnToUid(n));
    EXPECT_TRUE(a->killMessage(n));
  }
  return m;
}

int countChanges(const std::function<void()>& op) {
  KillEnv env;
  {
    ScopedEnv use(env);
    op();
  }
  return env.changes();
}

// What the foreign writer does after a kill.
enum class Foreign { ReadMark, Append, DeleteFirst, DeleteLast };
const Foreign kForeignWork[] = {Foreign::ReadMark, Foreign::Append, Foreign::DeleteFirst, Foreign::DeleteLast};
const char* name(Foreign f) {
  switch (f) {
    case Foreign::ReadMark: return "reads the mark";
    case Foreign::Append: return "appends";
    case Foreign::DeleteFirst: return "deletes the first message";
    case Foreign::DeleteLast: return "deletes the last message";
  }
  return "";
}

// The foreign writer's work on a base; the model follows it.
void foreignWorks(const std::string& base, Foreign what, Model* model, uint32_t key) {
  foreign::SquishWriter w(base);
  std::string why;
  ASSERT_TRUE(w.open(&why)) << why;
  w.readMark();
  if (what == Foreign::Append) {
    uint32_t uid = w.append(foreignSample(key), 3);
    ASSERT_NE(uid, 0u);
    (*model)[uid] = key;
  } else if (what != Foreign::ReadMark) {
    ASSERT_TRUE(w.lock());
    // The first (last) message it can read goes.
    uint32_t count = w.count();
    for (uint32_t i = 1; i <= count; ++i) {
      uint32_t n = what == Foreign::DeleteFirst ? i : count + 1 - i;
      foreign::Message m;
      if (!w.read(n, &m)) continue;
      model->erase(w.uidOf(n));
      ASSERT_TRUE(w.remove(n));
      break;
    }
    w.unlock();
  }
}

// One change of ours to a base made by setUp. before and after are the
// messages the base holds without and with the change; a message in
// mayVanish may be there or not (the one a deletion takes).
struct KillCase {
  std::string name;
  std::function<void(const std::string&, KillCase*)> setUp;
  // The change; its answer (true when it reports success).
  std::function<bool(const std::string&)> op;
  Model before, after;
  std::set<uint32_t> mayVanish;
  uint32_t ignore = 0;  // attribute bits the change flips
};

// Which messages a reader of ours sees now: every one of before, the change
// either there or not.
Model visible(const std::string& base, const KillCase& c) {
  Model model;
  auto a = openSquish(base, BaseOpenMode::kExisting);
  EXPECT_TRUE(a);
  if (!a) return model;
  for (uint32_t i = 1; i <= a->numMessages(); ++i) {
    uint32_t uid = a->msgnToUid(i);
    if (c.mayVanish.count(uid)) continue;
    if (c.after.count(uid)) {
      model[uid] = c.after.at(uid);
    } else if (c.before.count(uid)) {
      model[uid] = c.before.at(uid);
    } else {
      ADD_FAILURE() << "message " << uid << " appeared";
    }
  }
  for (const auto& [uid, key] : c.before) {
    if (!c.mayVanish.count(uid)) {
      EXPECT_NE(a->uidToMsgn(uid), 0u) << "message " << uid << " lost";
    }
  }
  return model;
}

// The change, killed before each of its changing calls in turn (Kill), or
// with just that one call failing as on a full disk (Fail). After every kill
// both programs read the base cleanly; then the foreign writer works on it
// (only at the moment between pack's two renames does our next writing open
// come first), then our next writer; then both find it clean with every
// message complete before the kill, and both go on writing. A change that
// reports success is there.
void killAtEveryChange(KillCase c) {
  TempDir dir;
  std::string tmpl = (dir / "template"), base = (dir / "base");
  c.setUp(tmpl, &c);
  copyBase(tmpl, base);
  int n = countChanges([&] { c.op(base); });
  ASSERT_GT(n, 0) << c.name;
  int midPacks = 0;
  for (KillEnv::Mode mode : {KillEnv::Mode::Kill, KillEnv::Mode::Fail}) {
    for (int k = 1; k <= n + 1; ++k) {
      for (Foreign f : kForeignWork) {
        bool kill = mode == KillEnv::Mode::Kill;
        std::string where = c.name + (kill ? ", killed before change " : ", change ") + std::to_string(k) + " of " +
                            std::to_string(n) + (kill ? "" : " failing") + ", the other writer " + qv::name(f);
        SCOPED_TRACE(where);
        copyBase(tmpl, base);
        Env::get().remove(base + ".sqd.bak");
        Env::get().remove(base + ".sqi.bak");
        KillEnv env(k, mode);
        bool ok = false;
        {
          ScopedEnv use(env);
          ok = c.op(base);
        }
        if (k > n) {
          EXPECT_TRUE(ok) << "the change fails without a fault";
        }
        // Both files exist at every instant.
        ASSERT_TRUE(Env::get().isFile(base + ".sqd"));
        ASSERT_TRUE(Env::get().isFile(base + ".sqi"));
        SquishInfo info;
        std::string why;
        ASSERT_TRUE(squishInfo(base, &info).isOk());
        Model model = visible(base, c);
        if (ok) {
          // What it reported done is there.
          auto a = openSquish(base, BaseOpenMode::kExisting);
          for (const auto& [uid, key] : c.after) {
            EXPECT_NE(a->uidToMsgn(uid), 0u) << "message " << uid << " missing";
          }
          for (uint32_t uid : c.mayVanish) {
            EXPECT_EQ(a->uidToMsgn(uid), 0u) << "message " << uid << " still there";
          }
        }
        if (info.unfinishedPack) {
          // The packed data file with the old index: check says so, and the
          // other program only reads until our next writing open.
          ++midPacks;
          EXPECT_FALSE(clean(base, &why));
          EXPECT_NE(why.find("pack was interrupted"), std::string::npos) << why;
          foreign::SquishWriter w(base);
          ASSERT_TRUE(w.open(&why)) << why;
          foreign::Message m;
          for (uint32_t i = 1; i <= w.count(); ++i) w.read(i, &m);
          w.close();
          ourNextWriter(base);
          ASSERT_TRUE(squishInfo(base, &info).isOk());
          EXPECT_FALSE(info.unfinishedPack);
        } else {
          EXPECT_TRUE(clean(base, &why)) << why;
          foreign::SquishWriter w(base);
          ASSERT_TRUE(w.open(&why)) << why;
          // An append killed between linking its frame and the base header
          // leaves the one thing the format's order of writes allows.
          EXPECT_TRUE(w.valid(&why) || w.lastLinkPastEnd()) << why;
        }
        foreignWorks(base, f, &model, 900 + uint32_t(k));
        ourNextWriter(base);
        expectClean(base, model, where, c.mayVanish, c.ignore);
        // And the base goes on working for both.
        foreignWorks(base, Foreign::Append, &model, 2000 + uint32_t(k));
        {
          auto a = openSquish(base, BaseOpenMode::kExisting);
          uint32_t uid = store(*a, sample(3000 + uint32_t(k)));
          ASSERT_NE(uid, 0u);
          model[uid] = 3000 + uint32_t(k);
          uint32_t first = a->msgnToUid(1);
          ASSERT_TRUE(a->killMessage(1));
          model.erase(first);
        }
        expectClean(base, model, where + ", then both wrote again", c.mayVanish, c.ignore);
        // A pack then leaves nothing of an interrupted one behind.
        Status packed = packSquishBase(base);
        ASSERT_TRUE(packed) << packed.message();
        for (const char* ext : {".sqd.new", ".sqi.new", ".sqd.bak", ".sqi.bak"}) {
          EXPECT_FALSE(Env::get().exists(base + ext)) << ext;
        }
        expectClean(base, model, where + ", then packed", c.mayVanish, c.ignore);
      }
    }
  }
  if (c.name.find("pack") != std::string::npos) {
    EXPECT_GT(midPacks, 0);
  }
}

TEST(SquishShared, TheForeignWriterAndWeReadEachOther) {
  TempDir dir;
  std::string base = (dir / "both");
  Model model = makeBase(base);
  {
    foreign::SquishWriter w(base);
    std::string why;
    ASSERT_TRUE(w.open(&why)) << why;
    for (uint32_t k = 20; k < 26; ++k) {
      uint32_t uid = w.append(foreignSample(k), int(k % 4) + 1);
      ASSERT_NE(uid, 0u);
      model[uid] = k;
    }
    ASSERT_TRUE(w.remove(2));
  }
  model.erase(2);
  expectClean(base, model, "after the foreign writer");
  auto a = openSquish(base, BaseOpenMode::kExisting);
  uint32_t uid = store(*a, sample(40));
  model[uid] = 40;
  a.reset();
  foreign::SquishWriter w(base);
  std::string why;
  ASSERT_TRUE(w.open(&why));
  foreign::Message m;
  ASSERT_TRUE(w.read(w.count(), &m));
  Sample s = sample(40);
  EXPECT_EQ(m.text, s.body + s.tail);
  EXPECT_EQ(m.ctrl, s.ctrl);
  EXPECT_EQ(w.uidOf(w.count()), uid);
  expectClean(base, model, "after both");
}

TEST(SquishShared, EveryKillPointOfADeletion) {
  // The first, a middle and the last message.
  for (uint32_t n : {1u, 4u, 8u}) {
    KillCase c;
    c.name = "deleting message " + std::to_string(n);
    c.setUp = [n](const std::string& b, KillCase* k) {
      k->before = makeBase(b);
      auto a = openSquish(b, BaseOpenMode::kExisting);
      uint32_t gone = a->msgnToUid(n);
      k->after = k->before;
      k->after.erase(gone);
      k->mayVanish = {gone};
    };
    c.op = [n](const std::string& b) {
      auto a = openSquish(b, BaseOpenMode::kExisting);
      return a && a->killMessage(n);
    };
    killAtEveryChange(c);
  }
}

// Several messages deleted in one pass, the index cut once at the end:
// killed anywhere, each is there or gone, and the base checks clean.
TEST(SquishShared, EveryKillPointOfADeletionOfSeveral) {
  const std::vector<std::vector<uint32_t>> sets = {{1u, 2u, 8u}, {3u, 5u, 6u}};
  for (const std::vector<uint32_t>& numbers : sets) {
    KillCase c;
    c.name = "deleting messages";
    for (uint32_t n : numbers) c.name += " " + std::to_string(n);
    c.setUp = [numbers](const std::string& b, KillCase* k) {
      k->before = makeBase(b);
      auto a = openSquish(b, BaseOpenMode::kExisting);
      k->after = k->before;
      for (uint32_t n : numbers) {
        uint32_t gone = a->msgnToUid(n);
        k->after.erase(gone);
        k->mayVanish.insert(gone);
      }
    };
    c.op = [numbers](const std::string& b) {
      auto a = openSquish(b, BaseOpenMode::kExisting);
      return a && a->killMessages(numbers, nullptr);
    };
    killAtEveryChange(c);
  }
}

TEST(SquishShared, ADeletionOfSeveralCutsTheIndexOnceAndTellsWhatStays) {
  TempDir dir;
  const std::string base = dir / "several";
  Model model = makeBase(base);
  std::vector<uint32_t> kept;
  uint32_t count = 0;
  test::WatchEnv watch(Env::host(), test::CallKind::kTruncate, test::pathEndsWith(".sqi"));
  {
    // Files opened under the watch are watched.
    ScopedEnv use(watch);
    auto a = openSquish(base, BaseOpenMode::kExisting);
    ASSERT_TRUE(a);
    count = a->numMessages();
    const uint32_t gone[] = {a->msgnToUid(2), a->msgnToUid(4), a->msgnToUid(5)};
    EXPECT_FALSE(a->killMessages({5u, 2u, 4u, count + 3}, &kept)) << "a number past the last stays";
    for (uint32_t uid : gone) {
      EXPECT_EQ(a->uidToMsgn(uid), 0u);
      model.erase(uid);
    }
    EXPECT_EQ(a->numMessages(), count - 3);
  }
  EXPECT_EQ(kept, std::vector<uint32_t>{count + 3});
  EXPECT_EQ(watch.count(), 1);
  expectClean(base, model, "after the deletions");
}

// SIGKILL in the middle of a write to the index: the bytes below the page
// boundary reached the file, nothing after them did.
test::Fault killedAcross(uint64_t boundary) {
  return {.kinds = test::CallKind::kWrite,
          .where =
              [boundary](const test::Call& c) {
                return c.positioned && c.path.size() > 4 && c.path.compare(c.path.size() - 4, 4, ".sqi") == 0 &&
                       c.offset < boundary && c.offset + c.size > boundary;
              },
          .tear = test::beforeByte(boundary),
          .then = test::Then::kStop};
}

// A deletion's index move cut inside a record (a page boundary is no
// multiple of the record size), then the other program works on the base
// before our next writer: one record of two halves, the records after it
// unmoved. Our next writer puts the index right from the message chain.
TEST(SquishShared, AnIndexMoveCutInsideARecordIsPutRightAfterTheOtherWriter) {
  TempDir dir;
  std::string tmpl = dir / "tmpl", base = dir / "torn";
  Model all;
  {
    auto a = openSquish(tmpl, BaseOpenMode::kCreate);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->lock());
    for (uint32_t k = 1; k <= 720; ++k) all[store(*a, sample(k))] = k;
    a->unlock();
  }
  // The move starts below the boundary: at 4096 a record's offset is new
  // and the rest old; at 8192 its offset and unique id are new, its hash old.
  for (auto [boundary, n] : {std::pair<uint64_t, uint32_t>{4096, 5}, {8192, 400}}) {
    for (Foreign f : kForeignWork) {
      std::string where = "cut at " + std::to_string(boundary) + ", the other writer " + qv::name(f);
      SCOPED_TRACE(where);
      copyBase(tmpl, base);
      Model model = all;
      uint32_t gone = 0;
      test::FailEnv env;
      env.add(killedAcross(boundary));
      {
        ScopedEnv use(env);
        auto a = openSquish(base, BaseOpenMode::kExisting);
        ASSERT_TRUE(a);
        gone = a->msgnToUid(n);
        EXPECT_FALSE(a->killMessage(n));
      }
      ASSERT_TRUE(env.stopped());
      model.erase(gone);
      foreignWorks(base, f, &model, 800);
      ourNextWriter(base);
      expectClean(base, model, where, {gone});
    }
  }
}

// A header rewrite that changes the index hash (the received bit) notes
// itself; one that does not (the scanned bit) is a single write.
TEST(SquishShared, EveryKillPointOfAHeaderRewrite) {
  for (uint32_t bit : {uint32_t(kAttrReceived), uint32_t(kAttrScanned)}) {
    KillCase c;
    c.name = bit == kAttrReceived ? "rewriting a header and its hash" : "rewriting a header";
    c.ignore = bit;
    c.setUp = [](const std::string& b, KillCase* k) {
      k->before = k->after = makeBase(b);
    };
    c.op = [bit](const std::string& b) {
      auto a = openSquish(b, BaseOpenMode::kExisting);
      auto m = a ? test::openMessage(*a, MsgOpenMode::kRead, 5) : nullptr;
      MsgHeader h;
      if (!m || test::readCount(*m, &h, 0, 0, nullptr, 0, nullptr) < 0) return false;
      h.iAttr ^= bit;
      return m->write(false, &h, nullptr, 0, 0, 0, nullptr);
    };
    killAtEveryChange(c);
  }
}

// Into a free frame, and at the end of the data file.
TEST(SquishShared, EveryKillPointOfAPost) {
  for (bool freeFrames : {true, false}) {
    KillCase c;
    c.name = freeFrames ? "posting into a free frame" : "posting at the end";
    c.setUp = [freeFrames](const std::string& b, KillCase* k) {
      k->before = makeBase(b);
      if (!freeFrames) {
        ASSERT_TRUE(packSquishBase(b).isOk());
      }
      k->after = k->before;
      k->after[11] = 50;
    };
    c.op = [](const std::string& b) {
      auto a = openSquish(b, BaseOpenMode::kExisting);
      return a && store(*a, sample(50)) != 0;
    };
    killAtEveryChange(c);
  }
}

// Messages held under the lock go out together at the flush: killed at
// any of its writes, the base holds all of them or none.
TEST(SquishShared, EveryKillPointOfHeldPosts) {
  KillCase c;
  c.name = "posting three held messages";
  c.setUp = [](const std::string& b, KillCase* k) {
    k->before = makeBase(b);
    k->after = k->before;
    k->after[11] = 50;
    k->after[12] = 51;
    k->after[13] = 52;
  };
  c.op = [](const std::string& b) {
    auto a = openSquish(b, BaseOpenMode::kExisting);
    if (!a || !a->lock() || !a->setBuffered(true, 1 << 20).isOk()) return false;
    for (uint32_t key : {50u, 51u, 52u})
      if (store(*a, sample(key)) == 0) return false;
    bool ok = a->flush().isOk();
    a->unlock();
    return ok;
  };
  killAtEveryChange(c);
}

TEST(SquishShared, EveryKillPointOfAPack) {
  KillCase c;
  c.name = "packing";
  c.setUp = [](const std::string& b, KillCase* k) {
    k->before = k->after = makeBase(b);
  };
  c.op = [](const std::string& b) { return packSquishBase(b).isOk(); };
  killAtEveryChange(c);
}

// --- another writer's reserved record ---

std::vector<std::string>& notices() {
  static std::vector<std::string> lines;
  return lines;
}

TEST(SquishShared, AnAppendWaitsForTheRecordAnotherWriterReserved) {
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "its frame already linked" : "its frame not yet written");
    TempDir dir;
    std::string base = (dir / "res");
    Model model = makeBase(base);
    foreign::SquishWriter w(base);
    std::string why;
    ASSERT_TRUE(w.open(&why));
    ASSERT_TRUE(w.lock());
    uint32_t theirs = w.reserve(foreignSample(60), linked);
    ASSERT_NE(theirs, 0u);
    w.unlock();  // it leaves the lock between its steps
    BaseReport r;
    ASSERT_TRUE(checkSquishBase(base, &r).isOk());
    EXPECT_TRUE(r.problems.empty()) << joinProblems(r);
    ASSERT_FALSE(r.notes.empty());
    EXPECT_NE(r.notes.back().find("reserved by a writer"), std::string::npos) << r.notes.back();
    // Sleeps pass at once; the first one lets the other writer take its turn.
    test::StandInEnv clock;
    test::WatchEnv env(clock, test::CallKind::kSleep);
    env.before(test::once([&] { ASSERT_TRUE(w.finishReserved()); }));
    uint32_t ours = 0;
    {
      ScopedEnv use(env);
      auto a = openSquish(base, BaseOpenMode::kExisting);
      ours = store(*a, sample(61));
    }
    EXPECT_GT(clock.slept(), 0u);
    EXPECT_GT(ours, theirs);
    model[theirs] = 60;
    model[ours] = 61;
    expectClean(base, model, "after both");
  }
}

TEST(SquishShared, ARecordReservedByAKilledWriterIsAppendedAfterInTheEnd) {
  notices().clear();
  setNoticeSink([](const std::string& line) { notices().push_back(line); });
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "its frame already linked" : "its frame not yet written");
    TempDir dir;
    std::string base = (dir / "dead");
    Model model = makeBase(base);
    {
      foreign::SquishWriter w(base);
      std::string why;
      ASSERT_TRUE(w.open(&why));
      ASSERT_TRUE(w.lock());
      ASSERT_NE(w.reserve(foreignSample(60), linked), 0u);
      w.unlock();
    }
    test::StandInEnv env;  // sleeps pass at once
    uint32_t ours = 0;
    {
      ScopedEnv use(env);
      auto a = openSquish(base, BaseOpenMode::kExisting);
      ours = store(*a, sample(61));
      EXPECT_EQ(a->numMessages(), 10u);  // eight, the reserved one, ours
    }
    EXPECT_GE(env.slept(), kSqLockWaitMs);
    ASSERT_NE(ours, 0u);
    model[ours] = 61;
    ASSERT_FALSE(notices().empty());
    EXPECT_NE(notices().back().find("was never finished by the program that began it"), std::string::npos);
    expectClean(base, model, "after the append");
    BaseReport r;
    std::string why;
    ASSERT_TRUE(checkSquishBase(base, &r).isOk());
    bool noted = false;
    for (const auto& n : r.notes) noted = noted || n.find("never finished it") != std::string::npos;
    EXPECT_TRUE(noted);
    // Pack drops the empty record and keeps the frame when it has one.
    ASSERT_TRUE(packSquishBase(base).isOk());
    auto a = openSquish(base, BaseOpenMode::kExisting);
    EXPECT_EQ(a->numMessages(), linked ? 10u : 9u);
    a.reset();
    expectClean(base, model, "after pack", {11});
  }
  setNoticeSink(nullptr);
}

TEST(SquishShared, ABusyFrameIsANoteOnlyWhileAnotherProgramHoldsTheLock) {
  TempDir dir;
  std::string base = (dir / "busy");
  makeBase(base);
  uint32_t frame = 0;
  {
    std::string idx = bytesOf(base + ".sqi");
    frame = getLe32(reinterpret_cast<const uint8_t*>(idx.data()) + 12);
  }
  auto f = Env::get().open(base + ".sqd", OpenMode::kReadWrite);
  uint8_t type[2] = {kSqFrameUpdate, 0};
  ASSERT_TRUE(f->writeAt(frame + 24, type, 2));
  BaseReport r;
  std::string why;
  ASSERT_TRUE(checkSquishBase(base, &r).isOk());
  EXPECT_FALSE(r.problems.empty());
  ASSERT_TRUE(f->lock(0, 1, true, false));
  r = BaseReport();
  ASSERT_TRUE(checkSquishBase(base, &r).isOk());
  EXPECT_TRUE(r.problems.empty()) << joinProblems(r);
  bool noted = false;
  for (const auto& n : r.notes) noted = noted || n.find("being replaced") != std::string::npos;
  EXPECT_TRUE(noted);
}

// --- pack ---

TEST(SquishShared, PackKeepsEveryMessageTheChainOrTheIndexReaches) {
  struct Damage {
    const char* name;
    std::function<void(const std::string&, const std::vector<uint32_t>& frames)> apply;
  } cases[] = {
      {"an index record zeroed",
       [](const std::string& b, const std::vector<uint32_t>&) {
         auto f = Env::get().open(b + ".sqi", OpenMode::kReadWrite);
         uint8_t zero[12] = {};
         f->writeAt(0, zero, 12);
       }},
      {"a record pointing past the end",
       [](const std::string& b, const std::vector<uint32_t>&) {
         auto f = Env::get().open(b + ".sqi", OpenMode::kReadWrite);
         uint8_t far[4];
         putLe32(far, 0x00FFFFF0);
         f->writeAt(3 * 12, far, 4);
       }},
      {"the chain broken after the third message",
       [](const std::string& b, const std::vector<uint32_t>& frames) {
         auto f = Env::get().open(b + ".sqd", OpenMode::kReadWrite);
         uint8_t far[4];
         putLe32(far, 0x7FFFFFF0);
         f->writeAt(frames[2] + 4, far, 4);
       }},
      {"a header without its unique id and no record",
       [](const std::string& b, const std::vector<uint32_t>& frames) {
         auto d = Env::get().open(b + ".sqd", OpenMode::kReadWrite);
         uint8_t attr[4];
         d->readAt(frames[1] + 28, attr, 4);
         putLe32(attr, getLe32(attr) & ~uint32_t(kAttrUidValid));
         d->writeAt(frames[1] + 28, attr, 4);
         auto i = Env::get().open(b + ".sqi", OpenMode::kReadWrite);
         uint8_t zero[12] = {};
         i->writeAt(12, zero, 12);
       }},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string base = (dir / "dmg");
    Model model = makeBase(base);
    std::vector<uint32_t> frames;
    {
      std::string idx = bytesOf(base + ".sqi");
      for (size_t at = 0; at + 12 <= idx.size(); at += 12)
        frames.push_back(getLe32(reinterpret_cast<const uint8_t*>(idx.data()) + at));
    }
    c.apply(base, frames);
    std::string why;
    EXPECT_FALSE(clean(base, &why));
    BaseReport report;
    Status packed = packSquishBase(base, &report);
    ASSERT_TRUE(packed) << packed.message();
    std::string all;
    for (const auto& p : report.problems) all += p + "\n";
    EXPECT_TRUE(report.problems.empty()) << all;
    expectClean(base, model, "after pack");
    auto a = openSquish(base, BaseOpenMode::kExisting);
    EXPECT_EQ(a->numMessages(), model.size());
  }
}

TEST(SquishShared, APackRefusesToGuessAtUniqueIdsAndNeverShrinksSilently) {
  TempDir dir;
  std::string base = (dir / "bad");
  Model model = makeBase(base);
  std::string idx = bytesOf(base + ".sqi");
  uint32_t f4 = getLe32(reinterpret_cast<const uint8_t*>(idx.data()) + 3 * 12);
  // Message 4's frame damaged: it cannot be read, so it is reported, and the
  // old files stay.
  {
    auto d = Env::get().open(base + ".sqd", OpenMode::kReadWrite);
    uint8_t bad[4] = {1, 2, 3, 4};
    d->writeAt(f4, bad, 4);
  }
  BaseReport report;
  std::string why;
  Status packed = packSquishBase(base, &report);
  ASSERT_TRUE(packed) << packed.message();
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_NE(report.problems[0].find("is damaged; not kept"), std::string::npos) << report.problems[0];
  EXPECT_TRUE(Env::get().exists(base + ".sqd.bak"));
  EXPECT_TRUE(Env::get().exists(base + ".sqi.bak"));
  model.erase(getLe32(reinterpret_cast<const uint8_t*>(idx.data()) + 3 * 12 + 4));
  expectClean(base, model, "after pack");
}

// Our own handles follow a pack: a writer that took the lock after it
// writes into the new files, and an open message finds its frame again.
TEST(SquishShared, OurHandlesFollowAPack) {
  TempDir dir;
  std::string base = (dir / "follow");
  Model model = makeBase(base);
  auto a = openSquish(base, BaseOpenMode::kExisting);
  ASSERT_TRUE(a);
  auto m = test::openMessage(*a, MsgOpenMode::kRead, 6);
  ASSERT_TRUE(m);
  MsgHeader h;
  ASSERT_GE(test::readCount(*m, &h, 0, 0, nullptr, 0, nullptr), 0);
  uint32_t uid6 = m->uid();
  FileId before;
  ASSERT_TRUE(Env::get().fileId(base + ".sqd", &before));
  std::string why;
  ASSERT_TRUE(packSquishBase(base).isOk());
  FileId after;
  ASSERT_TRUE(Env::get().fileId(base + ".sqd", &after));
  ASSERT_FALSE(before == after);
  uint32_t uid = store(*a, sample(70));
  ASSERT_NE(uid, 0u);
  model[uid] = 70;
  h.iAttr ^= kAttrReceived;
  ASSERT_TRUE(m->write(false, &h, nullptr, 0, 0, 0, nullptr));
  std::string text(m->textLength(), '\0');
  EXPECT_EQ(test::readCount(*m, nullptr, 0, uint32_t(text.size()), text.data(), 0, nullptr), long(text.size()));
  Sample s = sample(model[uid6]);
  EXPECT_EQ(text, s.body + s.tail);
  m.reset();
  ASSERT_TRUE(a->killMessage(1));
  model.erase(model.begin());
  a.reset();
  expectClean(base, model, "after writing beside the pack", {}, kAttrReceived);
  // A message being written holds the lock: pack waits for it, then refuses.
  a = openSquish(base, BaseOpenMode::kExisting);
  auto pending = test::openMessage(*a, MsgOpenMode::kCreate, 0);
  ASSERT_TRUE(pending);
  test::StandInEnv fast;  // sleeps pass at once
  {
    ScopedEnv use(fast);
    Status busy = packSquishBase(base);
    EXPECT_EQ(busy.code(), Status::Code::kBusy);
    why = busy.message();
  }
  EXPECT_NE(why.find("locked"), std::string::npos) << why;
}

// A handle opened before a pack that was killed at each of its steps, the
// moment between its renames included: when it next takes the lock it
// finishes what is left and writes into the files the names lead to.
TEST(SquishShared, AnOpenHandleFollowsAKilledPack) {
  TempDir dir;
  std::string tmpl = dir / "tmpl", base = dir / "base";
  Model model = makeBase(tmpl);
  copyBase(tmpl, base);
  int n = countChanges([&] { (void)packSquishBase(base); });
  int between = 0;
  for (int k = 1; k <= n; ++k) {
    SCOPED_TRACE("pack killed before change " + std::to_string(k));
    copyBase(tmpl, base);
    Env::get().remove(base + ".sqd.bak");
    Env::get().remove(base + ".sqi.bak");
    auto a = openSquish(base, BaseOpenMode::kExisting);
    ASSERT_TRUE(a);
    {
      KillEnv env(k, KillEnv::Mode::Kill);
      ScopedEnv use(env);
      (void)packSquishBase(base);
    }
    SquishInfo info;
    ASSERT_TRUE(squishInfo(base, &info).isOk());
    between += info.unfinishedPack;
    // Without the packed index the chain of the packed data file gives it.
    if (info.unfinishedPack) Env::get().remove(base + ".sqi.new");
    Model m = model;
    ASSERT_TRUE(a->lock());
    uint32_t uid = store(*a, sample(77));
    a->unlock();
    ASSERT_NE(uid, 0u);
    m[uid] = 77;
    ASSERT_TRUE(a->killMessage(2));
    m.erase(std::next(m.begin())->first);
    a.reset();
    expectClean(base, m, "after the handle wrote");
  }
  EXPECT_EQ(between, 1);
}

// --- processes ---

// What a writer child reports through its pipe: a message whose close
// returned (its key and unique id), or one it is about to delete.
struct Report {
  uint32_t key, uid;
};
constexpr uint32_t kDeleting = 0xFFFFFFFF;

bool send(int fd, Report r) { return write(fd, &r, sizeof r) == long(sizeof r); }

// Posts, deletions, header rewrites and now and then a pack, until killed.
[[noreturn]] void busyWriter(const std::string& base, int fd, uint32_t firstKey) {
  auto a = openSquish(base, BaseOpenMode::kExisting);
  if (!a) _exit(1);
  for (uint32_t key = firstKey;; ++key) {
    uint32_t count = a->numMessages();
    if (key % 17 == 0) {
      if (!packSquishBase(base).isOk()) _exit(7);
    } else if (key % 3 == 0 && count > 0) {
      auto h = test::openMessage(*a, MsgOpenMode::kRead, 1 + (key * 104729) % count);
      MsgHeader hdr;
      if (!h || test::readCount(*h, &hdr, 0, 0, nullptr, 0, nullptr) < 0) _exit(5);
      hdr.iAttr ^= kAttrReceived;
      if (!h->write(false, &hdr, nullptr, 0, 0, 0, nullptr)) _exit(6);
    } else if (key % 5 == 0 && count > 12) {
      uint32_t n = 1 + (key * 7919) % count;
      if (!send(fd, {kDeleting, a->msgnToUid(n)}) || !a->killMessage(n)) _exit(4);
    } else {
      uint32_t uid = store(*a, sample(key));
      if (uid == 0 || !send(fd, {key, uid})) _exit(2);
    }
  }
}

void collect(int fd, Model* done) {
  Report r;
  while (read(fd, &r, sizeof r) == long(sizeof r)) {
    if (r.key == kDeleting) done->erase(r.uid);
    else (*done)[r.uid] = r.key;
  }
}

// A few hundred kills at random moments, each followed by the other
// writer (which reads the mark, cutting the index, and appends), then by
// our next writer: the base stays clean for both and keeps every message
// whose writing was acknowledged.
TEST(SquishShared, RandomKillsWithTheOtherWriterInBetween) {
  TempDir dir;
  std::mt19937 rng(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  const int kKills = 240;
  uint32_t nextKey = 100;
  int midPacks = 0, notes = 0;
  std::string base = dir / "random";
  Model done = makeBase(base);
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    uint32_t firstKey = nextKey;
    nextKey += 100000;
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      close(fds[0]);
      busyWriter(base, fds[1], firstKey);
    }
    close(fds[1]);
    usleep(useconds_t(100 + rng() % 3000));
    ::kill(kid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
    collect(fds[0], &done);
    close(fds[0]);
    SquishInfo info;
    ASSERT_TRUE(squishInfo(base, &info).isOk());
    std::string why;
    if (info.unfinishedPack) {
      ++midPacks;
      ourNextWriter(base);
    } else {
      BaseReport r;
      ASSERT_TRUE(checkSquishBase(base, &r).isOk());
      ASSERT_TRUE(r.problems.empty()) << joinProblems(r);
      notes += int(r.notes.size());
      foreign::SquishWriter w(base);
      ASSERT_TRUE(w.open(&why)) << why;
      // What a kill can leave that the other library stumbles over until
      // our next writer: an append killed between linking its frame and the
      // base header (the last message cannot be read until the next
      // append), and an index moving down that the kill cut inside a record
      // at a page boundary, which the notes let our readers see past.
      bool movingDown = false;
      for (const auto& note : r.notes)
        movingDown = movingDown || note.find("next change to the base finishes it") != std::string::npos;
      ASSERT_TRUE(w.valid(&why) || w.lastLinkPastEnd() || movingDown) << why;
    }
    foreignWorks(base, kill % 2 ? Foreign::Append : Foreign::ReadMark, &done, 50000000 + uint32_t(kill));
    ourNextWriter(base);
    ASSERT_TRUE(clean(base, &why)) << why;
    foreign::SquishWriter w(base);
    ASSERT_TRUE(w.open(&why)) << why;
    ASSERT_TRUE(w.valid(&why)) << why;
    auto a = openSquish(base, BaseOpenMode::kExisting);
    ASSERT_TRUE(a);
    for (const auto& [uid, key] : done) {
      uint32_t n = a->uidToMsgn(uid);
      ASSERT_NE(n, 0u) << "message " << uid << " lost";
      ASSERT_TRUE(matches(*a, n, sample(key), uid, kAttrReceived)) << "message " << uid;
    }
  }
  std::printf("%d kills, %d of them between the renames of a pack, %d notes of check\n", kKills, midPacks, notes);
}

// Runs a step once, right after the first watched call that succeeds: a
// data file got its name by a rename, or an index file was opened.
void stepOnce(test::WatchEnv& env, std::function<void()> step) {
  env.after([first = test::once(std::move(step))](const test::Call& c) {
    if (c.ok) first(c);
  });
}
bool renamesData(const test::Call& c) { return c.to.size() >= 4 && c.to.compare(c.to.size() - 4, 4, ".sqd") == 0; }
constexpr test::CallKinds kOpens = test::CallKind::kOpenRead | test::CallKind::kOpenWrite;

// A base opened between a pack's two renames holds the new data file and
// the old index. Whether it reads the base while the pack's note still
// shows or only after the pack has finished (another process, which opened
// its files between the renames), the post goes into the index the name
// leads to.
TEST(SquishShared, ABaseOpenedBetweenThePacksRenamesPostsIntoTheNewIndex) {
  for (bool after : {false, true}) {
    SCOPED_TRACE(after ? "read after the pack" : "read between the renames");
    TempDir dir;
    std::string base = dir / "between";
    Model model = makeBase(base);
    std::unique_ptr<MsgArea> a;
    // The other process is started before the pack, so that it holds none
    // of the pack's files; it opens the base when told to, and reads it
    // once the pack is done.
    int fds[2], go[2], opened[2], done[2];
    for (int* p : {fds, go, opened, done}) ASSERT_EQ(pipe(p), 0);
    pid_t kid = after ? fork() : 0;
    ASSERT_GE(kid, 0);
    if (after && kid == 0) {
      char c = 0;
      test::WatchEnv env(Env::host(), kOpens, test::pathEndsWith(".sqi"));
      stepOnce(env, [&] {
        if (write(opened[1], &c, 1) != 1 || read(done[0], &c, 1) != 1) _exit(2);
      });
      ScopedEnv use(env);
      if (read(go[0], &c, 1) != 1) _exit(2);
      auto b = openSquish(base, BaseOpenMode::kExisting);
      uint32_t uid = b ? store(*b, sample(90)) : 0;
      b.reset();
      _exit(uid != 0 && send(fds[1], {90, uid}) ? 0 : 1);
    }
    test::WatchEnv env(Env::host(), test::CallKind::kRename, renamesData);
    stepOnce(env, [&] {
      if (!after) {
        a = openSquish(base, BaseOpenMode::kExisting);
        return;
      }
      char c = 1;
      EXPECT_EQ(write(go[1], &c, 1), 1);
      EXPECT_EQ(read(opened[0], &c, 1), 1);
    });
    {
      ScopedEnv use(env);
      ASSERT_TRUE(packSquishBase(base).isOk());
    }
    close(fds[1]);
    if (after) {
      char c = 1;
      ASSERT_EQ(write(done[1], &c, 1), 1);
      int status = 0;
      ASSERT_EQ(waitpid(kid, &status, 0), kid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      collect(fds[0], &model);
    } else {
      ASSERT_TRUE(a);
      uint32_t uid = store(*a, sample(90));
      ASSERT_NE(uid, 0u);
      model[uid] = 90;
      a.reset();
    }
    close(fds[0]);
    for (int* p : {go, opened, done}) {
      close(p[0]);
      close(p[1]);
    }
    expectClean(base, model, "after the post");
  }
}

// A writer of ours that keeps its base open, as a toss does, posting one
// message per lock while pack runs again and again: every message lands
// in the base that the names lead to.
TEST(SquishShared, APackBesideARunningPosterLosesNothing) {
  TempDir dir;
  std::string base = dir / "beside";
  Model done = makeBase(base);
  int fds[2], packed[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(pipe(packed), 0);
  const uint32_t kPosts = 400;
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    close(fds[0]);
    close(packed[1]);
    auto a = openSquish(base, BaseOpenMode::kExisting);
    for (uint32_t i = 0; a && i < kPosts; ++i) {
      // Every hundred posts the poster waits for one more pack, so that
      // packs fall between its posts however the two are scheduled.
      char c;
      if (i % 100 == 99 && read(packed[0], &c, 1) != 1) _exit(4);
      // A lock wait that runs out while packs follow one another is no
      // loss: the library promises the lock within its timeout only when
      // the other program lets go of it for long enough. The poster asks
      // again, as an editor's user would.
      int tries = 0;
      while (!a->lock())
        if (++tries == 20) _exit(3);
      uint32_t uid = store(*a, sample(1000 + i));
      a->unlock();
      if (uid == 0 || !send(fds[1], {1000 + i, uid})) _exit(2);
      if (i % 3 == 0) usleep(200);
    }
    _exit(a ? 0 : 1);
  }
  close(fds[1]);
  // The read end stays open here too, so that a token written after the
  // poster ended raises no SIGPIPE; a pipe full of tokens (a poster slowed
  // right down) holds enough of them, so no write waits.
  ASSERT_EQ(fcntl(packed[1], F_SETFL, O_NONBLOCK), 0);
  int packs = 0;
  for (;;) {
    int status = 0;
    pid_t w = waitpid(kid, &status, WNOHANG);
    if (w == kid) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the poster failed";
      break;
    }
    Status result = packSquishBase(base);
    ASSERT_TRUE(result) << result.message();
    ++packs;
    char c = 1;
    (void)!write(packed[1], &c, 1);
    // Longer than the poster's poll step (4 ms), so that it meets the lock
    // free between two packs.
    usleep(6000);
  }
  collect(fds[0], &done);
  close(fds[0]);
  close(packed[0]);
  close(packed[1]);
  EXPECT_GE(packs, 4);
  EXPECT_EQ(done.size(), 8u + kPosts);
  expectClean(base, done, "after the poster");
}

// A deletion of ours killed after it put the frame on the free chain but
// before the base header says so, and then the other writer takes a free
// frame: the header may be left with only one end of the free chain. The
// other program goes on with such a base; so do we: reading never refuses
// it, and our next writer drops the chain (its frames stay until a pack)
// with a notice.
TEST(SquishShared, AFreeChainWithOneEndIsDroppedByTheNextWriter) {
  notices().clear();
  setNoticeSink([](const std::string& line) { notices().push_back(line); });
  int halfChains = 0;
  // Free chains of one, two and three frames; the deletion frees the first,
  // the last or a middle message; the other writer then appends a message
  // that fits any free frame.
  for (uint32_t freed : {1u, 2u, 3u}) {
    for (uint32_t victim : {1u, 4u, 6u}) {
      TempDir dir;
      std::string tmpl = (dir / "template"), base = (dir / "base");
      Model before;
      {
        auto a = openSquish(tmpl, BaseOpenMode::kCreate);
        ASSERT_TRUE(a);
        for (uint32_t k = 1; k <= 10; ++k) before[store(*a, sample(k))] = k;
        for (uint32_t i = 0; i < freed; ++i) {
          uint32_t n = 2 + 2 * i;  // messages 2, 4, 6 of those left
          if (n > a->numMessages()) break;
          before.erase(a->msgnToUid(n));
          ASSERT_TRUE(a->killMessage(n));
        }
      }
      copyBase(tmpl, base);
      auto remove = [&](const std::string& b) {
        auto a = openSquish(b, BaseOpenMode::kExisting);
        return a && a->killMessage(victim);
      };
      int n = countChanges([&] { remove(base); });
      for (int k = 1; k <= n; ++k) {
        std::string where = "free frames " + std::to_string(freed) + ", deleting message " + std::to_string(victim) +
                            ", killed before change " + std::to_string(k);
        SCOPED_TRACE(where);
        copyBase(tmpl, base);
        uint32_t victimUid = 0;
        {
          auto a = openSquish(base, BaseOpenMode::kExisting);
          victimUid = a->msgnToUid(victim);
        }
        {
          KillEnv env(k, KillEnv::Mode::Kill);
          ScopedEnv use(env);
          remove(base);
        }
        Model model = before;
        {
          foreign::SquishWriter w(base);
          std::string why;
          ASSERT_TRUE(w.open(&why)) << why;
          w.endsFromFrames(true);
          uint32_t uid = w.append(foreignSample(400), 3);  // a short text fits every free frame
          ASSERT_NE(uid, 0u);
          model[uid] = 400;
        }
        SquishInfo info;
        ASSERT_TRUE(squishInfo(base, &info).isOk());
        uint8_t raw[kSqBaseHeaderSize];
        {
          auto f = Env::get().open(base + ".sqd", OpenMode::kRead);
          ASSERT_TRUE(f);
          ASSERT_EQ(f->readAt(0, raw, sizeof raw), long(sizeof raw));
        }
        SqBaseHeader h;
        h.decode(raw);
        if ((h.iFirstFree == 0) == (h.iLastFree == 0)) continue;
        ++halfChains;
        // Reading: every message there, whole.
        {
          auto a = openSquish(base, BaseOpenMode::kExisting);
          ASSERT_TRUE(a) << "the base is refused";
          for (const auto& [uid, key] : model) {
            uint32_t at = a->uidToMsgn(uid);
            if (uid == victimUid && at == 0) continue;
            ASSERT_NE(at, 0u) << "message " << uid;
            EXPECT_TRUE(matches(*a, at, sample(key), uid)) << "message " << uid;
          }
        }
        BaseReport r;
        ASSERT_TRUE(checkSquishBase(base, &r).isOk());
        notices().clear();
        {
          auto a = openSquish(base, BaseOpenMode::kExisting);
          ASSERT_TRUE(a);
          uint32_t uid = store(*a, sample(401));
          ASSERT_NE(uid, 0u);
          model[uid] = 401;
          if (a->uidToMsgn(victimUid) == 0) model.erase(victimUid);
        }
        bool said = false;
        for (const std::string& line : notices()) said = said || line.find("only one end") != std::string::npos;
        EXPECT_TRUE(said) << "no notice";
        model.erase(victimUid);
        expectClean(base, model, where, {victimUid});
        foreignWorks(base, Foreign::Append, &model, 800);
        expectClean(base, model, where + ", the other writer again", {victimUid});
      }
    }
  }
  setNoticeSink(nullptr);
  EXPECT_GT(halfChains, 0) << "no kill point left the free chain with one end";
}

}  // namespace
}  // namespace qv
