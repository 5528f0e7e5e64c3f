// The names of the files the message bases make and read, byte for byte and
// case included: editors, readers and other tossers open the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bases.h"
#include "common/tempdir.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgdir.h"
#include "msgbase/msgname.h"
#include "msgbase/squish.h"
#include "msgbase/squishjournal.h"
#include "msgbase/squishnames.h"
#include "platform/env.h"

namespace qv {
namespace {

using test::TempDir;

// Every name a file is made under, given by a rename or given as a second
// name, relative to the test's directory. The random part of a *.MSG
// temporary name reads as '#'.
class NameLog : public EnvWrapper {
 public:
  // The slash at the end lets note() cut the directory off together with its separator, and keeps
  // a sibling directory whose name merely starts the same from matching.
  explicit NameLog(std::string dir) : EnvWrapper(Env::host()), iDir(std::move(dir) + "/") {}

  // The names come out sorted by byte and without duplicates, not in the order they were made. The
  // expected lists have to be written in that order: "Area.sqd.new" stands before "Area.sqi"
  // whichever came first.
  std::vector<std::string> made() const { return std::vector<std::string>(iMade.begin(), iMade.end()); }

  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override {
    // The two modes left out are taken as opening what is already there; any other mode counts as
    // making the name. The name is noted before the call, so an attempt that fails is logged as
    // well.
    if (m != OpenMode::kRead && m != OpenMode::kReadWrite) note(p);
    return EnvWrapper::open(p, m, e, r);
  }
  bool rename(const std::string& f, const std::string& t) override {
    // Only the target is a new name; the source was noted when it was made, if that happened under
    // this log.
    note(t);
    return EnvWrapper::rename(f, t);
  }
  bool renameNoReplace(const std::string& f, const std::string& t) override {
    note(t);
    return EnvWrapper::renameNoReplace(f, t);
  }
  bool link(const std::string& f, const std::string& t) override {
    note(t);
    return EnvWrapper::link(f, t);
  }

 private:
  void note(const std::string& path) {
    // A path outside the test's directory stays whole, so a file made in the wrong place shows up
    // in the comparison.
    std::string name = path.compare(0, iDir.size(), iDir) == 0 ? path.substr(iDir.size()) : path;
    // qvtmp-<16 lowercase hex digits>.tmp
    const std::string head = "qvtmp-", tail = ".tmp";
    size_t at = name.rfind(head);
    // Only the exact form is masked. For "net/qvtmp-0123456789abcdef.tmp" the head is at 4, and 4
    // + 6 + 16 + 4 gives the full length of 30. A name with fewer digits or with capitals stays as
    // it is and fails the comparison.
    if (at != std::string::npos && name.size() == at + head.size() + 16 + tail.size() &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0 &&
        std::all_of(name.begin() + long(at + head.size()), name.end() - long(tail.size()),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      name.replace(at + head.size(), 16, 16, '#');
    iMade.insert(name);
  }

  std::string iDir;
  std::set<std::string> iMade;
};

void putFile(const std::string& path, const std::string& bytes) {
  // The file is closed when f goes out of scope. A failed assertion leaves only this helper, not
  // the test that called it.
  auto f = Env::host().open(path, OpenMode::kTruncate);
  ASSERT_TRUE(f) << path;
  ASSERT_TRUE(f->write(bytes.data(), bytes.size()));
}

// A Squish base AREA with one message, its files under the names given.
void squishBase(const TempDir& dir, const char* sqd = "Area.sqd", const char* sqi = "Area.sqi") {
  {
    // The base is built under a neutral name and renamed afterwards, so the case of its file names
    // is set by the arguments alone. The inner block closes the area before its files are moved.
    auto area = test::openSquish(dir / "made", BaseOpenMode::kCreate);
    ASSERT_TRUE(area);
    auto m = test::openMessage(*area, MsgOpenMode::kCreate, 0);
    ASSERT_TRUE(m);
    MsgHeader h;
    h.setTo("Sysop");
    ASSERT_TRUE(m->write(false, &h, "text", 4, 4, 0, nullptr));
    ASSERT_TRUE(m->close());
  }
  Env& env = Env::host();
  ASSERT_TRUE(env.rename(dir / "made.sqd", dir / sqd));
  ASSERT_TRUE(env.rename(dir / "made.sqi", dir / sqi));
  // A journal left over from the making must not stay in the directory. The result is ignored
  // because there may be none.
  env.remove(dir / "made.sqj");
}

std::string findType(const std::string& path) {
  BaseType type;
  // The type is read only after a find that succeeded; it has no value before that.
  if (!findBaseType(path, &type)) return "none";
  return type == BaseType::kSquish ? "Squish" : "*.MSG";
}

std::string opens(const std::string& path) {
  std::unique_ptr<MsgArea> area;
  // With kExisting a missing file is an error rather than a reason to make one, so the answer
  // tells whether both files were found under their names.
  Status st = openBase(path, BaseOpenMode::kExisting, BaseType::kSquish, 0, &area);
  return st ? "opens" : "refused";
}

// The unique ids (file numbers) of the messages of a *.MSG area.
std::string msgNumbers(const std::string& dir, unsigned flags) {
  auto area = test::openMsg(dir, BaseOpenMode::kExisting, flags);
  if (!area) return "no area";
  std::string out;
  // Message numbers run from 1 without gaps, while the ids are the numbers in the file names:
  // files 1, 2, 3 and 123456789 are messages 1 to 4.
  for (uint32_t n = 1; n <= area->numMessages(); ++n) {
    if (n > 1) out += ' ';
    out += std::to_string(area->msgnToUid(n));
  }
  return out;
}

// The names among names that check notes (a note begins with the file's
// name or its path).
std::vector<std::string> namesInNotes(const BaseReport& r, const std::vector<std::string>& names) {
  // The result follows the order of names, not that of the notes, and a file with two notes
  // appears twice, so the comparison also catches a file reported double.
  std::vector<std::string> out;
  for (const std::string& name : names)
    for (const std::string& n : r.notes) {
      // The colon and the check of the character before keep a longer name from counting: a note
      // on "ax.msg:" does not match "x.msg".
      size_t at = n.find(name + ":");
      if (at != std::string::npos && (at == 0 || n[at - 1] == '/')) out.push_back(name);
    }
  return out;
}

TEST(BaseNames, EveryNameMadeOrReadIsPinned) {
  using Names = std::vector<std::string>;
  // Each row is one case: setUp prepares a directory, act does the work or the lookup, and want is
  // the exact list act must return. setUp runs outside any log, so the files it makes do not show
  // up among the names made.
  struct Case {
    const char* what;
    // Made: the names logged while act runs. Read: what act returns.
    std::function<void(const TempDir&)> setUp;
    std::function<Names(const TempDir&)> act;
    Names want;
  };
  // Runs f with every name it makes logged.
  auto logged = [](const TempDir& dir, const std::function<void()>& f) {
    // The log is declared outside the inner block so that it outlives the ScopedEnv that routes
    // file calls to it. The usual host is back before the names are read.
    NameLog log(dir.path());
    {
      ScopedEnv use(log);
      f();
    }
    return log.made();
  };
  // Stores one message the way a writer does: open, lock, write, close, unlock. The lock matters
  // to the Squish cases, since it is what makes the journal. It uses whichever host is in force,
  // so inside logged() its names are recorded and in a setUp they are not.
  auto storeOne = [](const std::string& path, BaseType type, unsigned flags) {
    std::unique_ptr<MsgArea> area;
    ASSERT_TRUE(openBase(path, BaseOpenMode::kCreateIfMissing, type, flags, &area).isOk());
    ASSERT_TRUE(area->lock());
    auto m = test::openMessage(*area, MsgOpenMode::kCreate, 0);
    ASSERT_TRUE(m);
    MsgHeader h;
    ASSERT_TRUE(m->write(false, &h, "text", 4, 4, 0, nullptr));
    ASSERT_TRUE(m->close());
    area->unlock();
  };
  auto nothing = [](const TempDir&) {};
  const Case cases[] = {
      // --- made: a Squish base ---
      {"a new Squish base: the index, then the data file under a temporary name", nothing,
       [&](const TempDir& d) {
         // The data file is written as Area.sqd.new and then renamed, which is why both names are
         // expected.
         return logged(d, [&] { test::openSquish(d / "Area", BaseOpenMode::kCreate); });
       },
       {"Area.sqd", "Area.sqd.new", "Area.sqi"}},
      {"the journal beside a base in lower case, made at the first lock", [](const TempDir& d) { squishBase(d); },
       [&](const TempDir& d) { return logged(d, [&] { storeOne(d / "Area", BaseType::kSquish, 0); }); },
       {"Area.sqj"}},
      {"the journal beside a base in upper case",
       [](const TempDir& d) { squishBase(d, "AREA.SQD", "AREA.SQI"); },
       [&](const TempDir& d) { return logged(d, [&] { storeOne(d / "AREA", BaseType::kSquish, 0); }); },
       {"AREA.SQJ"}},
      {"the journal follows the data file's case", [](const TempDir& d) { squishBase(d, "Area.SQD", "Area.sqi"); },
       [&](const TempDir& d) { return logged(d, [&] { storeOne(d / "Area", BaseType::kSquish, 0); }); },
       {"Area.SQJ"}},
      {"a pack: the new files, the old ones kept under a second name, the renames",
       [](const TempDir& d) { squishBase(d); },
       [&](const TempDir& d) { return logged(d, [&] { ASSERT_TRUE(packSquishBase(d / "Area").isOk()); }); },
       {"Area.sqd", "Area.sqd.bak", "Area.sqd.new", "Area.sqi", "Area.sqi.bak", "Area.sqi.new", "Area.sqj"}},
      {"a pack of a base in upper case appends in lower case",
       [](const TempDir& d) { squishBase(d, "AREA.SQD", "AREA.SQI"); },
       [&](const TempDir& d) { return logged(d, [&] { ASSERT_TRUE(packSquishBase(d / "AREA").isOk()); }); },
       {"AREA.SQD", "AREA.SQD.bak", "AREA.SQD.new", "AREA.SQI", "AREA.SQI.bak", "AREA.SQI.new", "AREA.SQJ"}},
      {"the index built again after a pack killed between its renames",
       [](const TempDir& d) {
         squishBase(d);
         // A journal that describes a pack stopped half way: the data file in place is already the
         // new one, while the index in place is still the old one. Both ids are taken from the
         // real files, so the journal agrees with the disk.
         SqJournal j;
         j.iKind = SqJournalKind::kPack;
         ASSERT_TRUE(Env::host().fileId(d / "Area.sqd", &j.iNewSqd));
         ASSERT_TRUE(Env::host().fileId(d / "Area.sqi", &j.iOldSqi));
         // Written last, because the ids in it have to be those of the files as they finally
         // stand.
         putFile(d / "Area.sqj", encodeJournal(j));
       },
       [&](const TempDir& d) {
         return logged(d, [&] {
           // No message is written here; opening and locking alone must bring the index up to
           // date. The new one is built as Area.sqi.qvtmp and then takes the name Area.sqi.
           auto area = test::openSquish(d / "Area", BaseOpenMode::kExisting);
           ASSERT_TRUE(area && area->lock());
         });
       },
       {"Area.sqi", "Area.sqi.qvtmp", "Area.sqj"}},
      // --- made: a *.MSG area ---
      {"a new message of a netmail area", [](const TempDir& d) { ASSERT_TRUE(Env::host().makeDir(d / "net")); },
       [&](const TempDir& d) { return logged(d, [&] { storeOne(d / "net", BaseType::kMsg, 0); }); },
       {"net/1.msg", "net/qvtmp-################.tmp"}},
      {"a new message of an echo area, above the high-water record",
       [](const TempDir& d) { ASSERT_TRUE(Env::host().makeDir(d / "echo")); },
       [&](const TempDir& d) { return logged(d, [&] { storeOne(d / "echo", BaseType::kMsg, kEchoArea); }); },
       {"echo/2.msg", "echo/qvtmp-################.tmp"}},
      {"the high-water record of an echo area",
       [&](const TempDir& d) { storeOne(d / "echo", BaseType::kMsg, kEchoArea); },
       [&](const TempDir& d) {
         return logged(d, [&] {
           auto area = test::openMsg(d / "echo", BaseOpenMode::kExisting, kEchoArea);
           // The stored message is 2.msg but has message number 1, and setHighWater counts by
           // message number. The record itself goes into 1.msg by way of a temporary file.
           ASSERT_TRUE(area && area->setHighWater(1));
         });
       },
       {"echo/1.msg", "echo/qvtmp-################.tmp"}},
      {"a high-water record another program named in upper case keeps its name",
       [&](const TempDir& d) {
         storeOne(d / "echo", BaseType::kMsg, kEchoArea);
         auto area = test::openMsg(d / "echo", BaseOpenMode::kExisting, kEchoArea);
         ASSERT_TRUE(area && area->setHighWater(1));
         // The area is opened again after this, so the record has to be found under its new name.
         // Writing a fresh 1.msg instead would leave two records side by side where the file
         // system tells case apart.
         ASSERT_TRUE(Env::host().rename(d / "echo/1.msg", d / "echo/1.MSG"));
       },
       [&](const TempDir& d) {
         return logged(d, [&] {
           auto area = test::openMsg(d / "echo", BaseOpenMode::kExisting, kEchoArea);
           ASSERT_TRUE(area && area->setHighWater(0));
         });
       },
       {"echo/1.MSG", "echo/qvtmp-################.tmp"}},
      // --- read: a Squish base ---
      {"the kind of base: a data file in lower or upper case, or a directory",
       [](const TempDir& d) {
         // The files are empty, so the kind is decided by the name alone. The extension has to be
         // all lower or all upper case: "odd.Sqd" is not found.
         putFile(d / "low.sqd", "");
         putFile(d / "UP.SQD", "");
         putFile(d / "Mixed.SQD", "");
         putFile(d / "odd.Sqd", "");
         ASSERT_TRUE(Env::host().makeDir(d / "dir"));
       },
       [](const TempDir& d) {
         return Names{findType(d / "low"), findType(d / "UP"), findType(d / "Mixed"), findType(d / "odd"),
                      findType(d / "dir"), findType(d / "missing")};
       },
       {"Squish", "Squish", "Squish", "none", "*.MSG", "none"}},
      {"the two files of a base: each in lower case, else in upper case", nothing,
       [](const TempDir&) {
         Names out;
         // The two extensions are looked up separately, so a lower-case data file may go with an
         // upper-case index. One extension of mixed case on either side is enough for a refusal.
         const char* pairs[][2] = {{"Area.sqd", "Area.sqi"}, {"Area.SQD", "Area.SQI"}, {"Area.sqd", "Area.SQI"},
                                   {"Area.Sqd", "Area.sqi"}, {"Area.sqd", "Area.Sqi"}};
         for (auto& p : pairs) {
           // A directory for each pair, so that a file of an earlier pair cannot stand in for a
           // missing one.
           TempDir one;
           squishBase(one, p[0], p[1]);
           out.push_back(opens(one / "Area"));
         }
         return out;
       },
       {"opens", "opens", "opens", "refused", "refused"}},
      {"what check knows beside a base: a pack's new and old files",
       [](const TempDir& d) {
         squishBase(d);
         // Seven files lie beside the base and four are to be noted. The suffixes .new and .bak
         // count only in lower case, and a .new of the journal does not belong to a pack.
         for (const char* n : {"Area.sqd.new", "Area.sqi.new", "Area.sqd.bak", "Area.sqi.bak", "Area.SQD.NEW",
                               "Area.sqd.BAK", "Area.sqj.new"})
           putFile(d / n, "x");
       },
       [](const TempDir& d) {
         BaseReport r;
         EXPECT_TRUE(checkSquishBase(d / "Area", &r).isOk());
         return namesInNotes(r, {"Area.sqd.new", "Area.sqi.new", "Area.sqd.bak", "Area.sqi.bak", "Area.SQD.NEW",
                                 "Area.sqd.BAK", "Area.sqj.new"});
       },
       {"Area.sqd.new", "Area.sqi.new", "Area.sqd.bak", "Area.sqi.bak"}},
      {"the MSGID serial an earlier qvbase kept beside a base or inside an area", nothing,
       [](const TempDir& d) {
         std::string base = d / "Area", area = d / "net";
         // The cut takes off the directory and its slash, size() + 1 characters, to leave
         // "Area.qvid" and "net/qvbase.qvid".
         return Names{oldSerialPathOf(base).substr(d.path().size() + 1),
                      msgdir::oldSerialPathIn(area).substr(d.path().size() + 1)};
       },
       {"Area.qvid", "net/qvbase.qvid"}},
      // --- read: a *.MSG area ---
      {"message names: a decimal number without leading zeros, .msg in any case",
       [](const TempDir& d) {
         ASSERT_TRUE(Env::host().makeDir(d / "net"));
         // Longer than the 190-byte header of a *.MSG file, so that a file is not passed over for
         // being too short and only its name decides.
         std::string body(200, '\0');
         // Four of the twelve are messages. Nine digits are accepted and ten are not; zero, a
         // leading zero, a space, a sign and anything after .msg rule a name out.
         for (const char* n : {"1.msg", "2.MSG", "3.Msg", "04.msg", "0.msg", "x.msg", "5.msg.bak", "6.msgx",
                               "123456789.msg", "1234567890.msg", "7 .msg", "+8.msg"})
           putFile(joinPath(d / "net", n), body);
       },
       [](const TempDir& d) { return Names{msgNumbers(d / "net", 0)}; }, {"1 2 3 123456789"}},
      {"in an echo area 1.msg is the high-water record, in any case",
       [&](const TempDir& d) {
         storeOne(d / "echo", BaseType::kMsg, kEchoArea);
         auto area = test::openMsg(d / "echo", BaseOpenMode::kExisting, kEchoArea);
         ASSERT_TRUE(area && area->setHighWater(1));
         // Neither of the usual spellings, so the record is found only by a comparison that
         // ignores case.
         ASSERT_TRUE(Env::host().rename(d / "echo/1.msg", d / "echo/1.MsG"));
       },
       [](const TempDir& d) {
         auto area = test::openMsg(d / "echo", BaseOpenMode::kExisting, kEchoArea);
         // The record is not listed as a message, which leaves only file 2. If the area does not
         // open, 99 appears in place of the expected 1.
         return Names{msgNumbers(d / "echo", kEchoArea), std::to_string(area ? area->highWater() : 99)};
       },
       {"2", "1"}},
      {"what check knows inside an area: temporaries and names that are not messages",
       [](const TempDir& d) {
         ASSERT_TRUE(Env::host().makeDir(d / "net"));
         // The upper-case temporary name counts here, unlike the upper-case suffixes beside a
         // Squish base.
         for (const char* n : {"qvtmp-0123456789abcdef.tmp", "QVTMP-0123456789ABCDEF.TMP", "04.msg", "x.msg"})
           putFile(joinPath(d / "net", n), "x");
       },
       [](const TempDir& d) {
         BaseReport r;
         // Leftover files give notes, but the check itself still succeeds.
         EXPECT_TRUE(checkMsgBase(d / "net", false, &r).isOk());
         return namesInNotes(r, {"qvtmp-0123456789abcdef.tmp", "QVTMP-0123456789ABCDEF.TMP", "04.msg", "x.msg"});
       },
       {"qvtmp-0123456789abcdef.tmp", "QVTMP-0123456789ABCDEF.TMP", "04.msg", "x.msg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so nothing made by one row can be found by the next.
    TempDir dir;
    // A failed assertion in setUp ends only setUp; act still runs, and the trace above names the
    // case in both failures.
    c.setUp(dir);
    EXPECT_EQ(c.act(dir), c.want);
  }
}

}  // namespace
}  // namespace qv
