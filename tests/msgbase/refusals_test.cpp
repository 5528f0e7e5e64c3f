// Why a base cannot be made, or a message does not open or read, for both
// kinds of base: the code, the host's error where there is one, and a
// reason that names the base.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bases.h"
#include "common/faultenv.h"
#include "common/standinenv.h"
#include "common/tempdir.h"
#include "msgbase/msgapi.h"
#include "platform/env.h"
#include "support/byteorder.h"

namespace qv {
namespace {

using test::TempDir;

// Calls failing as its faults say, over a host whose sleeps pass at once
// (the lock of a busy base is polled: nobody waits in a test).
class Failing : public test::FailEnv {
 public:
  explicit Failing(std::vector<test::Fault> faults) : test::FailEnv(iStandIn) {
    for (test::Fault& f : faults) add(std::move(f));
  }

 private:
  // Held as a member so that the host under the faults lives as long as the Env the tests own.
  test::StandInEnv iStandIn;
};

// The caller keeps the result alive for as long as a ScopedEnv or an area opened through it is in
// use.
std::unique_ptr<Env> failing(test::Fault fault) {
  std::vector<test::Fault> faults;
  faults.push_back(std::move(fault));
  return std::make_unique<Failing>(std::move(faults));
}

// The length is compared first because the subtraction would wrap for a tail longer than s. For
// "area.sqi" and ".sqi" the comparison starts at position 4.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Gives the new message's unique id, or 0 if opening, writing or closing fails. The id is taken
// while the handle is open but returned only once close has succeeded.
uint32_t store(MsgArea& area, const char* text) {
  auto m = test::openMessage(area, MsgOpenMode::kCreate, 0);
  if (!m) return 0;
  MsgHeader h;
  h.setTo("Someone");
  uint32_t n = uint32_t(std::strlen(text));
  if (!m->write(false, &h, text, n, n, 0, nullptr)) return 0;
  uint32_t uid = m->uid();
  return m->close() ? uid : 0;
}

TEST(MessageRefusals, EachNamesTheBaseAndItsReason) {
  struct Case {
    const char* what;
    BaseType type;
    // Changes the base of two messages before it is opened; returns the Env
    // to open it through (null for the host's).
    std::function<std::unique_ptr<Env>(const std::string& base)> before;
    // What is refused, on the open area.
    std::function<Status(MsgArea&)> act;
    Status::Code code;
    // Stays 0 where the refusal is the library's own finding and not an error passed on from the
    // host.
    int sysError;
    const char* says;
  };
  // Builds an action for the table, and checks on the way that a handle is given exactly when the
  // status is ok.
  auto open = [](MsgOpenMode mode, long n) {
    return [mode, n](MsgArea& a) {
      std::unique_ptr<MsgHandle> h;
      Status st = a.openMessage(mode, n, &h);
      EXPECT_EQ(st.isOk(), h != nullptr);
      return st;
    };
  };
  // A null Env makes the loop below install nothing, so the base is opened through the host's.
  auto none = [](const std::string&) { return std::unique_ptr<Env>(); };
  auto closed = [](MsgArea& a) {
    a.close();
    std::unique_ptr<MsgHandle> h;
    return a.openMessage(MsgOpenMode::kRead, 1, &h);
  };
  // Here the open must succeed and only the read is refused. The count starts at 99 so that the
  // check for 0 proves a refused read sets it.
  auto readClosed = [](MsgArea& a) {
    std::unique_ptr<MsgHandle> h;
    EXPECT_TRUE(a.openMessage(MsgOpenMode::kRead, 1, &h).isOk());
    h->close();
    char text[8];
    uint32_t got = 99;
    Status st = h->read(nullptr, 0, sizeof text, text, 0, nullptr, &got);
    EXPECT_EQ(got, 0u);
    return st;
  };
  // Reads of a file from an offset on fail, as a failing disk's do.
  auto unreadable = [](const char* tail, uint64_t from) {
    // Reads before the offset still pass. With 256 for the .sqd file the base can be opened, as
    // the loop requires, and the failure comes only when message 1 is read.
    return [tail, from](const std::string&) {
      return failing({.kinds = test::CallKind::kRead, .where = test::pathEndsWith(tail), .error = EIO,
                      .fromByte = int64_t(from)});
    };
  };
  // Each base holds two messages, so 3 is the first number past the end. Most refusals are tried
  // on both kinds of base, with the same code expected.
  const Case cases[] = {
      {"Squish: past the last message", BaseType::kSquish, none, open(MsgOpenMode::kRead, 3), Status::Code::kNotFound, 0,
       "no message 3"},
      {"Squish: message 0", BaseType::kSquish, none, open(MsgOpenMode::kRead, 0), Status::Code::kNotFound, 0,
       "no message 0"},
      {"Squish: a new message with a number", BaseType::kSquish, none, open(MsgOpenMode::kCreate, 5),
       Status::Code::kInvalid, 0, "number 0"},
      {"Squish: a closed area", BaseType::kSquish, none, closed, Status::Code::kInvalid, 0, "closed"},
      {"Squish: a closed handle", BaseType::kSquish, none, readClosed, Status::Code::kInvalid, 0, "closed"},
      {"Squish: a damaged frame", BaseType::kSquish,
       [](const std::string& base) {
         std::string sqd;
         EXPECT_TRUE(readWholeFile(base + ".sqd", &sqd));
         // With two messages stored in turn, the last frame belongs to message 2, the one this row
         // opens.
         uint32_t second = getLe32(reinterpret_cast<const uint8_t*>(sqd.data()) + 108);  // the last frame
         auto f = Env::host().open(base + ".sqd", OpenMode::kReadWrite);
         uint8_t bad[4] = {1, 2, 3, 4};
         EXPECT_TRUE(f && f->writeAt(second, bad, 4));  // its signature
         return std::unique_ptr<Env>();
       },
       open(MsgOpenMode::kRead, 2), Status::Code::kCorrupt, 0, "message 2: bad frame signature"},
      {"Squish: a data file that cannot be read", BaseType::kSquish, unreadable(".sqd", 256), open(MsgOpenMode::kRead, 1),
       Status::Code::kIoError, EIO, "message 1 cannot be read"},
      {"Squish: a base another program keeps locked", BaseType::kSquish,
       [](const std::string&) {
         // Each lock attempt fails from the first on, so the polling runs out. The result is kBusy
         // with no host error: EWOULDBLOCK is not passed on.
         return failing({.kinds = test::CallKind::kLock, .times = test::Fault::kOnward, .error = EWOULDBLOCK});
       },
       open(MsgOpenMode::kCreate, 0), Status::Code::kBusy, 0, "locked by another program"},
      {"Squish: a base that may only be read", BaseType::kSquish,
       [](const std::string&) {
         // Opening an existing base must still succeed when its files cannot be opened for
         // writing; the refusal comes when a new message is asked for, again without the host's
         // EACCES.
         return failing({.kinds = test::CallKind::kOpenWrite, .times = test::Fault::kOnward, .error = EACCES});
       },
       open(MsgOpenMode::kCreate, 0), Status::Code::kInvalid, 0, "read-only"},
      {"*.MSG: past the last message", BaseType::kMsg, none, open(MsgOpenMode::kRead, 3), Status::Code::kNotFound, 0,
       "no message 3"},
      {"*.MSG: message 0", BaseType::kMsg, none, open(MsgOpenMode::kRead, 0), Status::Code::kNotFound, 0,
       "no message 0"},
      {"*.MSG: a new message with a number", BaseType::kMsg, none, open(MsgOpenMode::kCreate, 5),
       Status::Code::kInvalid, 0, "number 0"},
      {"*.MSG: a closed area", BaseType::kMsg, none, closed, Status::Code::kInvalid, 0, "closed"},
      {"*.MSG: a file that may not be opened", BaseType::kMsg,
       [](const std::string&) {
         // Both ways of opening fail, so falling back to a read-only open does not help. The slash
         // in the tail keeps a name such as 12.msg from matching.
         return failing({.kinds = test::CallKind::kOpenRead | test::CallKind::kOpenWrite,
                         .where = test::pathEndsWith("/2.msg"),
                         .times = test::Fault::kOnward,
                         .error = EACCES});
       },
       open(MsgOpenMode::kRead, 2), Status::Code::kIoError, EACCES, "2.msg: cannot open"},
      {"*.MSG: a file that cannot be read", BaseType::kMsg, unreadable("/1.msg", 0), open(MsgOpenMode::kRead, 1),
       Status::Code::kIoError, EIO, "1.msg: cannot read"},
      {"*.MSG: a file too large to be a message", BaseType::kMsg,
       [](const std::string& base) {
         // Truncating upwards makes the file 68157440 bytes long, 1 MiB above the limit of
         // 67108864, without writing that much data.
         EXPECT_TRUE(Env::host().truncateFile(base + "/2.msg", 65ull << 20));  // sparse
         return std::unique_ptr<Env>();
       },
       open(MsgOpenMode::kRead, 2), Status::Code::kCorrupt, 0, "2.msg: larger than 64 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string base = dir / "area";
    {
      // The area that fills the base is closed at the end of this block, before the row changes
      // the files.
      std::unique_ptr<MsgArea> made;
      ASSERT_TRUE(openBase(base, BaseOpenMode::kCreate, c.type, 0, &made).isOk());
      ASSERT_NE(store(*made, "one"), 0u);
      ASSERT_NE(store(*made, "two"), 0u);
    }
    // Declared before the area, and so destroyed after it: the area may use this Env until it is
    // gone.
    std::unique_ptr<Env> env = c.before(base);
    std::unique_ptr<MsgArea> area;
    {
      std::unique_ptr<ScopedEnv> use(env ? new ScopedEnv(*env) : nullptr);
      // The row's fault is already in force here, yet opening must pass; otherwise the refusal
      // would come from the wrong call.
      ASSERT_TRUE(openBase(base, BaseOpenMode::kExisting, c.type, 0, &area).isOk());
      Status st = c.act(*area);
      EXPECT_EQ(st.code(), c.code);
      EXPECT_EQ(st.sysError(), c.sysError);
      EXPECT_NE(st.message().find(base), std::string::npos) << st.message();
      EXPECT_NE(st.message().find(c.says), std::string::npos) << st.message();
      // Closes the area while the Env it was opened through is still installed.
      area.reset();
    }
  }
}

// Refuses to make files whose name ends so, or directories, with err.
std::unique_ptr<Env> noCreate(std::string tail, int err) {
  std::vector<test::Fault> faults;
  faults.push_back({.kinds = test::CallKind::kOpenWrite,
                    .where = [tail](const test::Call& c) {
                      // Only modes that can make a file are refused. Opening an existing file goes
                      // through, so a look for the base still gets the host's true answer.
                      const bool makes = c.mode == OpenMode::kExclusive || c.mode == OpenMode::kTruncate ||
                                         c.mode == OpenMode::kCreate;
                      return makes && endsWith(c.path, tail);
                    },
                    .times = test::Fault::kOnward,
                    .error = err});
  // A directory that already exists is left alone, so this fault matters only for the rows whose
  // base lies in a missing "sub".
  faults.push_back({.kinds = test::CallKind::kMakeDir,
                    .where = [](const test::Call& c) { return !Env::host().isDirectory(c.path); },
                    .times = test::Fault::kOnward,
                    .error = err});
  return std::make_unique<Failing>(std::move(faults));
}

// A base the host will not let us make says why, with the host's error: a
// full disk passes, a place that is not ours does not. Nothing but an empty
// index (which the next create uses) is left behind.
TEST(BaseRefusals, ACreateTheHostRefusesGivesItsReason) {
  struct Case {
    const char* what;
    BaseType type;
    // The directory rows use "-", which ends none of the base's file names, so that only the
    // directory fault acts.
    const char* refused;  // the name whose making fails
    const char* path;     // the base, below the test's directory
    int err;
    Status::Code code;
    const char* says;
    std::vector<std::string> left;  // what the test's directory holds after
  };
  // ENOSPC and EDQUOT both give kNoSpace, while EACCES gives kIoError. The index is made before
  // the data file: a refused .sqd.new leaves area.sqi, a refused index leaves nothing.
  const Case cases[] = {
      {"Squish, its index on a full disk", BaseType::kSquish, ".sqi", "area", ENOSPC, Status::Code::kNoSpace,
       "cannot create the base", {}},
      {"Squish, its index over quota", BaseType::kSquish, ".sqi", "area", EDQUOT, Status::Code::kNoSpace,
       "cannot create the base", {}},
      {"Squish, its index where we may not write", BaseType::kSquish, ".sqi", "area", EACCES, Status::Code::kIoError,
       "cannot create the base", {}},
      {"Squish, its data file on a full disk", BaseType::kSquish, ".sqd.new", "area", ENOSPC, Status::Code::kNoSpace,
       "cannot create the base", {"area.sqi"}},
      {"Squish, its data file where we may not write", BaseType::kSquish, ".sqd.new", "area", EACCES,
       Status::Code::kIoError, "cannot create the base", {"area.sqi"}},
      {"Squish, its directory on a full disk", BaseType::kSquish, "-", "sub/area", ENOSPC, Status::Code::kNoSpace,
       "cannot create the base", {}},
      {"*.MSG, its directory on a full disk", BaseType::kMsg, "-", "sub/area", ENOSPC, Status::Code::kNoSpace,
       "cannot create the directory", {}},
      {"*.MSG, its directory where we may not write", BaseType::kMsg, "-", "sub/area", EACCES, Status::Code::kIoError,
       "cannot create the directory", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string base = dir / c.path;
    // Both modes share one directory, so the second starts from what the first left. In the data
    // file rows that is a lone area.sqi, which must not pass for an existing base: the same
    // refusal is expected again.
    for (BaseOpenMode mode : {BaseOpenMode::kCreate, BaseOpenMode::kCreateIfMissing}) {
      std::unique_ptr<Env> env = noCreate(c.refused, c.err);
      std::unique_ptr<MsgArea> area;
      Status st;
      {
        ScopedEnv use(*env);
        st = openBase(base, mode, c.type, 0, &area);
      }
      EXPECT_FALSE(area);
      EXPECT_EQ(st.code(), c.code);
      EXPECT_EQ(st.sysError(), c.err);
      // Stricter than finding the two apart: the reason has to follow the base's path directly,
      // after a colon.
      EXPECT_NE(st.message().find(base + ": " + c.says), std::string::npos) << st.message();
      std::vector<std::string> left;
      // Lists through the host, outside the faults. No row expects more than one name, so the
      // order of the listing does not matter.
      for (const DirEntry& e : Env::host().listDir(dir.path())) left.push_back(e.name);
      EXPECT_EQ(left, c.left);
    }
  }
}

}  // namespace
}  // namespace qv
