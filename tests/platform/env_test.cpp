/*
 * Checks the host implementation of Env, and the File objects it opens, against a real Linux file
 * system, clock, environment and descriptor limit. Apart from the first test, which swaps the
 * installed instance, the tests call Env::host() directly. File and directory tests build their
 * own entries in the fixture's fresh directory, run an operation, then look at the result through
 * a second route such as get(), fileId() or a system call. Tests that change state of the whole
 * process (TZ, environ, umask, the descriptor limit and count) save it first and put it back,
 * since later tests run in the same process.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/rename_fallback.h"
#include "dirtest.h"

// POSIX leaves the declaration of this variable to the program. CaseRules points it at its own
// tables for a moment.
extern char** environ;

namespace qv {
namespace {

using test::TempDirTest;

// The wrapper lives on this test's stack, so it has to be uninstalled before the test returns, or
// Env::get() would hand out a dangling reference. Installing a null pointer is the way back to the
// host.
TEST(EnvInstall, GetReturnsTheInstalledOrTheHost) {
  EXPECT_EQ(&Env::get(), &Env::host());
  EnvWrapper wrapper(Env::host());
  Env::set(&wrapper);
  EXPECT_EQ(&Env::get(), &wrapper);
  Env::set(nullptr);
  EXPECT_EQ(&Env::get(), &Env::host());
  {
    // The inner block ends the life of the ScopedEnv before the last check, which shows that its
    // destructor brings the host back without a call to set().
    ScopedEnv scoped(wrapper);
    EXPECT_EQ(&Env::get(), &wrapper);
  }
  EXPECT_EQ(&Env::get(), &Env::host());
}

// Adds nothing to the fixture; it only gives the tests of open files a suite name of their own.
class FileTest : public TempDirTest {};

TEST_F(FileTest, ReadWriteSeekTruncate) {
  Env& env = Env::host();
  int error = 0;
  EXPECT_EQ(env.open(path("missing"), OpenMode::kRead, &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(env.open(path("missing"), OpenMode::kReadWrite, &error), nullptr);
  EXPECT_EQ(error, ENOENT);

  auto f = env.open(path("f"), OpenMode::kCreate, &error);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path(), path("f"));
  ASSERT_TRUE(f->write("hello world", 11));
  EXPECT_EQ(f->tell(), 11);
  EXPECT_EQ(f->size(), 11);
  // Overwrites bytes 6 to 10 in place, so the size stays 11 and only the second word changes.
  ASSERT_TRUE(f->writeAt(6, "WORLD", 5));
  EXPECT_EQ(f->tell(), 11);  // positioned forms leave the position
  char buf[32] = {};
  // Asking for 32 bytes of an 11 byte file returns the 11 that exist. A read that starts past the
  // end returns 0, not an error.
  EXPECT_EQ(f->readAt(0, buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf, 11), "hello WORLD");
  EXPECT_EQ(f->readAt(100, buf, sizeof buf), 0);
  // The two positioned reads above did not move the position, so it is set by hand: bytes 2 to 4
  // of "hello WORLD" are "llo".
  ASSERT_TRUE(f->seek(2));
  EXPECT_EQ(f->read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "llo");
  // Leaves "hello", the contents that the reopening steps below build on.
  ASSERT_TRUE(f->truncate(5));
  EXPECT_EQ(f->size(), 5);
  ASSERT_TRUE(f->sync());
  EXPECT_TRUE(f->close());
  EXPECT_TRUE(f->close());  // a second close has nothing to report

  // kCreate never truncates; kTruncate does; kAppend writes at the end.
  f = env.open(path("f"), OpenMode::kCreate);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 5);
  f.reset();
  f = env.open(path("f"), OpenMode::kAppend);
  ASSERT_TRUE(f);
  // The seek is there to be ignored: in append mode the write must still land at the end. If the
  // position counted, the file would read "++llo" and not "hello++".
  ASSERT_TRUE(f->seek(0));
  ASSERT_TRUE(f->write("++", 2));
  f.reset();
  EXPECT_EQ(get("f"), "hello++");
  f = env.open(path("f"), OpenMode::kRead);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->write("x", 1));  // read only
  f = env.open(path("f"), OpenMode::kTruncate);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 0);

  // The name is still taken by the file just emptied, so exclusive creation fails, while the
  // unused name "g" succeeds.
  EXPECT_EQ(env.open(path("f"), OpenMode::kExclusive, &error), nullptr);
  EXPECT_EQ(error, EEXIST);
  f = env.open(path("g"), OpenMode::kExclusive, &error);
  EXPECT_TRUE(f);
}

// The descriptor of a File found through /proc, to look at its flags.
int descriptorOf(const std::string& path) {
  // Compares the target of each descriptor link with the wanted path and returns the lowest match,
  // or -1. The path must be spelled as the kernel reports it, so a name that leads through a
  // symbolic link finds nothing.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    // readlink() does not end its result with a NUL, so the string is built from the returned
    // length.
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return fd;
  }
  return -1;
}

TEST_F(FileTest, EveryOpenIsCloseOnExec) {
  Env& env = Env::host();
  for (OpenMode mode : {OpenMode::kRead, OpenMode::kReadWrite, OpenMode::kCreate, OpenMode::kTruncate,
                        OpenMode::kAppend, OpenMode::kExclusive}) {
    put("seed", "x");
    // Exclusive creation fails on an existing name, so that mode gets a name nobody has made. The
    // other modes share the seed file.
    std::string name = mode == OpenMode::kExclusive ? path("fresh") : path("seed");
    auto f = env.open(name, mode);
    ASSERT_TRUE(f) << static_cast<int>(mode);
    // The search by name is unambiguous only while one descriptor is open on the file: put() has
    // closed its own, and the reset at the end of each round closes this one.
    int fd = descriptorOf(name);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << static_cast<int>(mode);
    f.reset();
    // Removes what the exclusive round created. In the other rounds there is nothing to remove and
    // the failure is ignored.
    env.remove(path("fresh"));
  }
}

TEST_F(FileTest, LocksAreOpenFileDescriptionLocks) {
  // Two opens of one file in one process conflict only with open-file-
  // description locks (classic record locks belong to the process).
  Env& env = Env::host();
  put("base.sqd", std::string(64, 'x'));
  auto a = env.open(path("base.sqd"), OpenMode::kReadWrite);
  auto b = env.open(path("base.sqd"), OpenMode::kReadWrite);
  ASSERT_TRUE(a && b);
  // The third argument asks for an exclusive lock when true and for a shared one when false. While
  // a holds byte 0 exclusively, b is refused both kinds.
  ASSERT_TRUE(a->lock(0, 1, true, false));
  EXPECT_FALSE(b->lock(0, 1, true, false));
  EXPECT_FALSE(b->lock(0, 1, false, false));
  EXPECT_TRUE(b->lock(1, 10, true, false));  // another range is free
  ASSERT_TRUE(a->unlock(0, 1));
  EXPECT_TRUE(b->lock(0, 1, true, true));
  // One call gives up both of b's locks, byte 0 and bytes 1 to 10, because the range 0 to 10
  // covers them.
  EXPECT_TRUE(b->unlock(0, 11));

  // Shared locks coexist and keep an exclusive one out.
  ASSERT_TRUE(a->lock(0, 1, false, false));
  EXPECT_TRUE(b->lock(0, 1, false, false));
  // A third open of the same file, so that its request conflicts with the shared locks of both a
  // and b. Both have to be closed before it can succeed.
  auto c = env.open(path("base.sqd"), OpenMode::kReadWrite);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->lock(0, 1, true, false));
  // Closing a file gives up its locks.
  a.reset();
  b.reset();
  EXPECT_TRUE(c->lock(0, 1, true, false));
  // A length past what the system holds still locks to the end.
  EXPECT_TRUE(c->lock(100, UINT64_MAX, true, false));
}

class DirTest : public TempDirTest {};

TEST_F(DirTest, FindFilesIgnoresCaseAndTakesOrdinaryFilesOnly) {
  Env& env = Env::host();
  // Names that differ only in case are separate files here, and both must be listed. "a.pkt.bak"
  // shows that the pattern has to match the whole name, and "target.bin" exists only to give a
  // link something to name.
  put("a.pkt", "");
  put("B.Pkt", "");
  put("A.PKT", "");
  put("a.pkt.bak", "");
  put("target.bin", "");
  ASSERT_TRUE(env.makeDir(path("c.pkt")));
  ASSERT_EQ(symlink("target.bin", path("d.pkt").c_str()), 0);  // to an ordinary file
  ASSERT_EQ(symlink("c.pkt", path("e.pkt").c_str()), 0);       // to a directory
  ASSERT_EQ(symlink("gone", path("f.pkt").c_str()), 0);        // dangling
  ASSERT_EQ(mkfifo(path("g.pkt").c_str(), 0600), 0);
  // The result is sorted by byte value, so capitals come before small letters. The directory, the
  // link to it, the dangling link and the FIFO match the pattern but are left out.
  EXPECT_EQ(env.findFiles(dir(), "*.PKT"), (std::vector<std::string>{"A.PKT", "B.Pkt", "a.pkt", "d.pkt"}));

  put("x.MO0", "");
  put("x.mo0", "");
  put("x.mo", "");
  put("x.TU1", "");
  // The question mark stands for exactly one character, so "x.mo" does not match.
  EXPECT_EQ(env.findFiles(dir(), "*.Mo?"), (std::vector<std::string>{"x.MO0", "x.mo0"}));
  EXPECT_TRUE(env.findFiles(dir(), "*.zzz").empty());
  // A directory that does not exist gives an empty list, the same answer as a directory without a
  // match.
  EXPECT_TRUE(env.findFiles(path("nowhere"), "*").empty());
}

TEST_F(DirTest, ListDirDoesNotFollowLinks) {
  Env& env = Env::host();
  put("b", "");
  ASSERT_TRUE(env.makeDir(path("a")));
  ASSERT_EQ(symlink("a", path("c").c_str()), 0);
  ASSERT_EQ(symlink("b", path("C").c_str()), 0);
  auto entries = env.listDir(dir());
  // Four entries means that "." and ".." are left out. This has to be an ASSERT, because the loop
  // below indexes the list without another check.
  ASSERT_EQ(entries.size(), 4u);
  struct Want {
    const char* name;
    bool dir, file, link;
  } want[] = {{"C", false, false, true}, {"a", true, false, false}, {"b", false, true, false}, {"c", false, false, true}};
  // The order is by byte value again, with "C" first. A link is reported as a link and nothing
  // else, even when it names a directory.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].isDir, want[i].dir) << want[i].name;
    EXPECT_EQ(entries[i].isFile, want[i].file) << want[i].name;
    EXPECT_EQ(entries[i].isLink, want[i].link) << want[i].name;
  }
  EXPECT_TRUE(env.listDir(path("nowhere")).empty());
}

TEST_F(DirTest, EntryQueries) {
  Env& env = Env::host();
  put("f", "12345");
  ASSERT_TRUE(env.makeDir(path("d")));
  ASSERT_EQ(symlink("f", path("lf").c_str()), 0);
  ASSERT_EQ(symlink("gone", path("dangling").c_str()), 0);
  EXPECT_TRUE(env.exists(path("f")));
  EXPECT_TRUE(env.exists(path("dangling")));  // the entry is there
  EXPECT_FALSE(env.exists(path("none")));
  // Unlike exists(), which looks at the entry itself, isFile(), fileSize() and fileId() follow a
  // link to what it names.
  EXPECT_TRUE(env.isFile(path("lf")));
  EXPECT_FALSE(env.isFile(path("d")));
  EXPECT_TRUE(env.isDirectory(path("d")));
  EXPECT_FALSE(env.isDirectory(path("f")));
  EXPECT_EQ(env.fileSize(path("lf")), 5);
  EXPECT_EQ(env.fileSize(path("none")), -1);
  EXPECT_TRUE(env.truncateFile(path("f"), 2));
  EXPECT_EQ(env.fileSize(path("f")), 2);
  EXPECT_EQ(env.readLink(path("lf")), "f");
  // Something that is no link gives an empty string, so the caller needs no separate error value.
  EXPECT_EQ(env.readLink(path("f")), "");
  FileId a, b, c;
  EXPECT_TRUE(env.fileId(path("f"), &a));
  EXPECT_TRUE(env.fileId(path("lf"), &b));
  EXPECT_TRUE(env.fileId(path("d"), &c));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(env.fileId(path("none"), &a));
  EXPECT_TRUE(env.setFileMode(path("f"), 0640));
  EXPECT_EQ(env.fileMode(path("f")), 0640);
  // Failure is -1 because 0 is a possible set of permissions.
  EXPECT_EQ(env.fileMode(path("none")), -1);
  EXPECT_TRUE(env.remove(path("f")));
  EXPECT_FALSE(env.remove(path("f")));
}

// Names from outside are opened without blocking and only as regular files.
TEST_F(DirTest, OpenRulesRefuseWhatIsNoRegularFileAtOnce) {
  Env& env = Env::host();
  put("f", "12345");
  ASSERT_TRUE(env.makeDir(path("d")));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("f", path("lf").c_str()), 0);
  ASSERT_EQ(symlink("gone", path("dangling").c_str()), 0);
  ASSERT_EQ(symlink("fifo", path("lfifo").c_str()), 0);
  const int kOk = 0;
  struct Case {
    const char* name;
    OpenRule rule;
    int want;  // 0: opened
  } cases[] = {
      {"f", OpenRule::kRegular, kOk},
      {"lf", OpenRule::kRegular, kOk},  // a link to a regular file is one
      {"d", OpenRule::kRegular, EISDIR},
      {"fifo", OpenRule::kRegular, kNotRegularFile},
      {"lfifo", OpenRule::kRegular, kNotRegularFile},
      {"/dev/null", OpenRule::kRegular, kNotRegularFile},
      {"/dev/zero", OpenRule::kRegular, kNotRegularFile},
      {"f", OpenRule::kRegularNoLink, kOk},
      {"lf", OpenRule::kRegularNoLink, ELOOP},
      {"dangling", OpenRule::kRegularNoLink, ELOOP},
      {"lfifo", OpenRule::kRegularNoLink, ELOOP},
      {"fifo", OpenRule::kRegularNoLink, kNotRegularFile},
  };
  for (const Case& c : cases) {
    // Device names are absolute and used as they stand; the others are placed in the test
    // directory.
    std::string name = c.name[0] == '/' ? c.name : path(c.name);
    for (OpenMode mode : {OpenMode::kRead, OpenMode::kReadWrite, OpenMode::kCreate, OpenMode::kTruncate,
                          OpenMode::kAppend}) {
      // A truncating open that succeeds would empty "f", directly or through "lf", and the check
      // for "12345" after the loop would fail. Refused cases keep this mode, since a refusal must
      // not truncate anything.
      if (c.want == kOk && mode == OpenMode::kTruncate) continue;  // keeps the contents for the next
      // Starting at -1 shows that open() sets the error on success too: the accepted cases expect
      // it to be 0 afterwards.
      int error = -1;
      // An open that blocks (a FIFO without its other end) never returns:
      // the bound only turns that into a failure, far beyond what a busy
      // machine makes of one open.
      auto start = std::chrono::steady_clock::now();
      std::unique_ptr<File> f = env.open(name, mode, &error, c.rule);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
      EXPECT_EQ(error, c.want) << c.name << " mode " << static_cast<int>(mode);
      EXPECT_EQ(f != nullptr, c.want == kOk) << c.name << " mode " << static_cast<int>(mode);
    }
  }
  // Nothing was created through the dangling link, and a regular file opened
  // by rule reads and writes as any other.
  EXPECT_FALSE(env.exists(path("gone")));
  // Under the strictest rule an append open still creates a missing file, and a null error pointer
  // is accepted.
  std::unique_ptr<File> f = env.open(path("new"), OpenMode::kAppend, nullptr, OpenRule::kRegularNoLink);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->write("abc", 3));
  EXPECT_TRUE(f->close());
  EXPECT_EQ(get("new"), "abc");
  EXPECT_EQ(get("f"), "12345");
  // Without a rule the old behaviour stays: a directory opens for syncing.
  EXPECT_TRUE(env.open(path("d"), OpenMode::kRead));
  // errorText() has to cover this program's own code as well as the errno values.
  EXPECT_EQ(errorText(kNotRegularFile), "Not a regular file");
  EXPECT_EQ(errorText(ENOENT), "No such file or directory");
}

TEST_F(DirTest, FileInfoAndOwner) {
  Env& env = Env::host();
  put("f", "12345");
  ASSERT_TRUE(env.setFileMode(path("f"), 0640));
  ASSERT_TRUE(env.makeDir(path("d")));
  ASSERT_EQ(symlink("f", path("lf").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // The first entry is the access time and the second the modification time. Set after the file
  // was written, they give info.modified an exact value to be compared with.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
  FileInfo info;
  ASSERT_TRUE(env.fileInfo(path("f"), &info));
  EXPECT_EQ(info.kind, FileKind::kRegular);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.mode, 0640);
  EXPECT_EQ(info.owner, getuid());
  EXPECT_EQ(info.group, getgid());
  EXPECT_EQ(info.modified, 1000000000);
  FileId id;
  ASSERT_TRUE(env.fileId(path("f"), &id));
  EXPECT_EQ(info.id, id);
  // By default the link is followed and the regular file described; false as the last argument
  // describes the link itself.
  ASSERT_TRUE(env.fileInfo(path("lf"), &info));
  EXPECT_EQ(info.kind, FileKind::kRegular);
  ASSERT_TRUE(env.fileInfo(path("lf"), &info, false));
  EXPECT_EQ(info.kind, FileKind::kLink);
  ASSERT_TRUE(env.fileInfo(path("d"), &info));
  EXPECT_EQ(info.kind, FileKind::kDirectory);
  ASSERT_TRUE(env.fileInfo(path("fifo"), &info));
  EXPECT_EQ(info.kind, FileKind::kOther);
  EXPECT_FALSE(env.fileInfo(path("none"), &info));
  EXPECT_TRUE(env.setFileOwner(path("f"), getuid(), getgid()));  // always allowed
  // Only a privileged process may give a file away, so a real change of owner is tried only as
  // root.
  if (getuid() == 0) {
    ASSERT_TRUE(env.setFileOwner(path("f"), 65534, 65534));
    ASSERT_TRUE(env.fileInfo(path("f"), &info));
    EXPECT_EQ(info.owner, 65534u);
    EXPECT_EQ(info.group, 65534u);
  }
  EXPECT_FALSE(env.setFileOwner(path("none"), getuid(), getgid()));
}

TEST_F(DirTest, RenamesAndExclusiveCreation) {
  Env& env = Env::host();
  // The system call and the fallback for file systems that refuse it.
  struct Way {
    const char* name;
    bool (*move)(const std::string&, const std::string&);
  } ways[] = {
      {"renameNoReplace", [](const std::string& f, const std::string& t) { return Env::host().renameNoReplace(f, t); }},
      {"renameByLink", detail::renameByLink},
  };
  // Both ways must give the same results, down to errno, so that a caller cannot tell which one
  // did the move.
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    put("old", "old");
    put("new", "new");
    // Cleared first, so that a value left by an earlier call cannot pass for the one expected
    // here.
    errno = 0;
    EXPECT_FALSE(way.move(path("new"), path("old")));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(get("old"), "old");
    EXPECT_EQ(get("new"), "new");
    EXPECT_TRUE(way.move(path("new"), path("free")));
    EXPECT_FALSE(env.exists(path("new")));
    EXPECT_EQ(get("free"), "new");
    errno = 0;
    // A missing source must fail with ENOENT and leave nothing behind under the new name.
    EXPECT_FALSE(way.move(path("none"), path("other")));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(env.exists(path("other")));
    // Without this the second round would find "free" taken and its successful move would be
    // refused.
    env.remove(path("free"));
  }
  // The loop removed "free", so it is made again with contents that differ from those of "old",
  // which makes the replacement visible.
  put("free", "new");

  EXPECT_TRUE(env.rename(path("free"), path("old")));  // replaces
  EXPECT_EQ(get("old"), "new");
  EXPECT_FALSE(env.exists(path("free")));

  EXPECT_TRUE(env.createExclusive(path("x.bsy")).isOk());
  EXPECT_EQ(env.fileSize(path("x.bsy")), 0);
  // A taken name is Exists with the host's EEXIST, and the message names it.
  for (const char* taken : {"x.bsy", "old"}) {
    Status s = env.createExclusive(path(taken));
    EXPECT_EQ(s.code(), Status::Code::kExists) << taken;
    EXPECT_EQ(s.sysError(), EEXIST) << taken;
    EXPECT_NE(s.message().find(path(taken)), std::string::npos) << s.message();
  }
  EXPECT_EQ(get("old"), "new");
  // A dangling link counts as a taken name. Were it followed, the file "gone" would be created.
  ASSERT_EQ(symlink("gone", path("link.bsy").c_str()), 0);
  EXPECT_EQ(env.createExclusive(path("link.bsy")).sysError(), EEXIST);  // never through a link
  EXPECT_FALSE(env.exists(path("gone")));
  // Here the parent directory is missing, which must be told apart from a name that is taken.
  Status missing = env.createExclusive(path("no/such/dir.bsy"));
  EXPECT_EQ(missing.code(), Status::Code::kNotFound);
  EXPECT_EQ(missing.sysError(), ENOENT);
}

// A second name shares the file; an open file keeps its identity when its
// name is given to another file, which is how a base notices it was packed.
TEST_F(DirTest, HardLinksAndTheIdentityOfOpenFiles) {
  Env& env = Env::host();
  put("a", "first");
  put("taken", "other");
  errno = 0;
  EXPECT_FALSE(env.link(path("a"), path("taken")));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(get("taken"), "other");
  EXPECT_FALSE(env.link(path("none"), path("b")));
  // From here "a" and "b" are two names of one file, and both give the same FileId.
  ASSERT_TRUE(env.link(path("a"), path("b")));
  FileId byA, byB, open, afterRename;
  ASSERT_TRUE(env.fileId(path("a"), &byA));
  ASSERT_TRUE(env.fileId(path("b"), &byB));
  EXPECT_EQ(byA, byB);
  auto f = env.open(path("a"), OpenMode::kReadWrite);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->fileId(&open));
  EXPECT_EQ(open, byA);
  put("c", "second");
  // The name "a" now belongs to the second file. The first lives on through the name "b" and the
  // open f, so asking f again gives byB while the path "a" gives a new identity.
  ASSERT_TRUE(env.rename(path("c"), path("a")));
  ASSERT_TRUE(env.fileId(path("a"), &afterRename));
  EXPECT_FALSE(afterRename == open);
  ASSERT_TRUE(f->fileId(&open));
  EXPECT_EQ(open, byB);  // the open file is the one still named b
  EXPECT_EQ(get("b"), "first");
}

TEST_F(DirTest, MakeAndRemoveDirectories) {
  Env& env = Env::host();
  // With this mask an ordinary directory gets 0777 less 022, which is 0755, while the private one
  // must be 0700. The mask belongs to the whole process, hence the reset below.
  mode_t old = umask(022);
  EXPECT_TRUE(env.makeDir(path("pub")));
  EXPECT_EQ(env.fileMode(path("pub")), 0755);
  EXPECT_FALSE(env.makeDir(path("pub")));
  EXPECT_TRUE(env.makePrivateDir(path("priv")));
  EXPECT_EQ(env.fileMode(path("priv")), 0700);
  umask(old);

  // A trailing slash is accepted, as are the doubled slash and the existing directories below. A
  // regular file anywhere on the path, even as its last part, is a failure.
  EXPECT_TRUE(env.makeDirs(path("a/b/c/")));
  EXPECT_TRUE(env.isDirectory(path("a/b/c")));
  EXPECT_TRUE(env.makeDirs(path("a/b/c")));  // already there
  EXPECT_TRUE(env.makeDirs(path("a//b/d")));
  put("file", "");
  EXPECT_FALSE(env.makeDirs(path("file/sub")));
  EXPECT_FALSE(env.makeDirs(path("file")));
  EXPECT_FALSE(env.makeDirs(""));

  EXPECT_FALSE(env.removeDir(path("a")));  // not empty
  EXPECT_TRUE(env.removeDir(path("a/b/c")));
  EXPECT_FALSE(env.isDirectory(path("a/b/c")));
}

TEST_F(DirTest, RemoveTreeNeverLeavesTheTree) {
  Env& env = Env::host();
  ASSERT_TRUE(env.makeDirs(path("outside/keep")));
  put("outside/keep/mail.pkt", "precious");
  put("outside/file", "precious");
  ASSERT_TRUE(env.makeDirs(path("tree/sub/deeper")));
  put("tree/a", "");
  put("tree/sub/deeper/b", "");
  // Relative targets are resolved from the directory that holds the link: "../outside" from tree,
  // "../../outside/file" from tree/sub. All three links thus lead to real entries that a removal
  // following links would destroy.
  ASSERT_EQ(symlink("../outside", path("tree/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(path("outside/keep").c_str(), path("tree/sub/abslink").c_str()), 0);
  ASSERT_EQ(symlink("../../outside/file", path("tree/sub/filelink").c_str()), 0);
  EXPECT_TRUE(env.removeTree(path("tree")));
  EXPECT_FALSE(env.exists(path("tree")));
  EXPECT_EQ(get("outside/keep/mail.pkt"), "precious");
  EXPECT_EQ(get("outside/file"), "precious");

  // A link given as the tree itself is removed, not what it names.
  ASSERT_EQ(symlink("outside", path("toplink").c_str()), 0);
  // The trailing slash is the point here: the system resolves a link whose name ends in one, so
  // the link can be removed only under its name without the slash.
  EXPECT_TRUE(env.removeTree(path("toplink/")));
  EXPECT_FALSE(env.exists(path("toplink")));
  EXPECT_EQ(get("outside/keep/mail.pkt"), "precious");

  put("single", "");
  // A single file counts as a tree, but a name that does not exist is a failure.
  EXPECT_TRUE(env.removeTree(path("single")));
  EXPECT_FALSE(env.removeTree(path("none")));
}

TEST_F(DirTest, ANameWithANulIsRefusedNotCut) {
  Env& env = Env::host();
  put("victim", "kept");
  ASSERT_TRUE(env.makeDir(path("dir")));
  // Taken as a C string this name ends at the NUL and means "victim" itself, so each call below
  // would hit a real file. The NUL is added as a string of length 1 because appending a literal
  // would stop at it.
  const std::string cut = path("victim") + std::string(1, '\0') + ".pkt";
  const std::string cutDir = path("dir") + std::string(1, '\0') + "x";
  int error = 0;
  EXPECT_EQ(env.open(cut, OpenMode::kTruncate, &error), nullptr);
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(env.exists(cut));
  EXPECT_FALSE(env.isFile(cut));
  EXPECT_EQ(env.fileSize(cut), -1);
  EXPECT_FALSE(env.truncateFile(cut, 0));
  EXPECT_FALSE(env.remove(cut));
  EXPECT_FALSE(env.rename(cut, path("moved")));
  EXPECT_FALSE(env.rename(path("victim"), cut));
  EXPECT_FALSE(env.renameNoReplace(cut, path("moved")));
  EXPECT_FALSE(env.link(path("victim"), cut));
  EXPECT_FALSE(env.link(cut, path("moved")));
  EXPECT_EQ(env.createExclusive(cut).code(), Status::Code::kInvalid);
  EXPECT_EQ(env.fileMode(cut), -1);
  // Mode 0 would take every permission from "victim" if the name were cut; the check of its owner
  // bits further down would notice.
  EXPECT_FALSE(env.setFileMode(cut, 0));
  EXPECT_FALSE(env.fileId(cut, nullptr));
  EXPECT_FALSE(env.removeTree(cutDir));
  EXPECT_FALSE(env.removeDir(cutDir));
  EXPECT_FALSE(env.makeDir(cutDir));
  EXPECT_FALSE(env.makeDirs(cutDir));
  EXPECT_TRUE(env.findFiles(cutDir, "*").empty());
  EXPECT_TRUE(env.listDir(cutDir).empty());
  EXPECT_EQ(env.runCommand(std::string("true\0; rm ", 9) + shellQuote(path("victim"))), -1);
  EXPECT_EQ(env.runCommand("true", cutDir), -1);
  // The explicit length keeps the NUL and the "x" in the name. Cut at the NUL it would ask for
  // PATH, which is normally set.
  EXPECT_FALSE(env.getEnv(std::string("PATH\0x", 6), nullptr));
  EXPECT_EQ(get("victim"), "kept");
  EXPECT_EQ(env.fileMode(path("victim")) & 0600, 0600);
  EXPECT_TRUE(env.isDirectory(path("dir")));
  // Only "victim" and "dir" remain, so no call created "moved" or any other entry.
  EXPECT_EQ(env.listDir(dir()).size(), 2u);
}

TEST(EnvTime, LocalTimeAndSleeps) {
  Env& env = Env::host();
  const char* savedTz = getenv("TZ");
  // The text is copied because setenv() may invalidate what getenv() returned. Afterwards savedTz
  // serves only to tell whether the variable was set.
  std::string saved = savedTz ? savedTz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    std::time_t t;
    LocalTime want;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 4, 0}},
      {951782400 + 3661, {2000, 2, 29, 1, 1, 1, 2, 59}},
      {1798761599, {2026, 12, 31, 23, 59, 59, 4, 364}},
  };
  // Months count from 1, weekdays from Sunday as 0 and days of the year from 0. In the second case
  // 3661 seconds past midnight are 01:01:01, and 29 February is day 31 + 28 = 59.
  for (const Case& c : cases) {
    LocalTime lt = env.localTime(c.t);
    EXPECT_EQ(lt.year, c.want.year) << c.t;
    EXPECT_EQ(lt.month, c.want.month) << c.t;
    EXPECT_EQ(lt.day, c.want.day) << c.t;
    EXPECT_EQ(lt.hour, c.want.hour) << c.t;
    EXPECT_EQ(lt.minute, c.want.minute) << c.t;
    EXPECT_EQ(lt.second, c.want.second) << c.t;
    EXPECT_EQ(lt.weekday, c.want.weekday) << c.t;
    EXPECT_EQ(lt.yearDay, c.want.yearDay) << c.t;
  }
  // In POSIX notation the offset is what must be added to local time to get UTC, so -1 lies an
  // hour east and midnight UTC is 1 o'clock there.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(env.localTime(0).hour, 1);
  // A variable that was absent is removed again, not set to an empty text.
  if (savedTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  std::time_t before = std::time(nullptr);
  std::time_t now = env.now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::time(nullptr));

  auto t0 = std::chrono::steady_clock::now();
  env.sleepMs(0);
  env.sleepMs(20);
  // Only a lower bound is checked, since a busy machine may wake the process much later.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
}

// getEnv is checked against an environment of our own making, so that the
// order of the entries is known.
TEST(EnvLookup, CaseRules) {
  // The entries are writable arrays because environ is a plain char**, and each table ends with a
  // null pointer as that interface requires.
  char e1[] = "PATH=/bin";
  char e2[] = "quorvel=/first";
  char e3[] = "Quorvel=/second";
  char e4[] = "QUORVEL=/exact";
  char e5[] = "QvHome=/home/q";
  char e6[] = "EMPTY=";
  char e7[] = "QUORVELX=/longer";
  char* fake[] = {e1, e2, e3, e4, e5, e6, e7, nullptr};
  char* withoutExact[] = {e1, e2, e3, e5, nullptr};
  char** saved = environ;
  Env& env = Env::host();
  struct Case {
    char** environment;
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {fake, "QUORVEL", true, "/exact"},  // exact spelling wins though later
      {fake, "Quorvel", true, "/second"},
      {fake, "quorVEL", true, "/first"},  // else the first in the environment
      {withoutExact, "QUORVEL", true, "/first"},
      {fake, "QVHOME", true, "/home/q"},
      {fake, "empty", true, ""},
      {fake, "QUORVE", false, ""},
      {fake, "", false, ""},
      {fake, "QUORVEL=/exact", false, ""},
  };
  // The made-up environment is in place only for the one lookup, so the test framework's own code
  // sees the real one.
  for (const Case& c : cases) {
    environ = c.environment;
    std::string value = "unset";
    bool found = env.getEnv(c.name, &value);
    environ = saved;
    EXPECT_EQ(found, c.found) << c.name;
    // A name must match up to the "=" of an entry: "QUORVE" finds neither QUORVEL nor QUORVELX,
    // and a name that itself contains "=" finds nothing. The value is compared only when the name
    // was found.
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
}

TEST(EnvOpenFiles, CountAndLimit) {
  Env& env = Env::host();
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Other code in the process may already have counted files, so the checks are relative to this
  // value.
  int base = env.openFileCount();

  env.raiseOpenFiles(5);
  EXPECT_EQ(env.openFileCount(), base + 5);
  env.lowerOpenFiles(2);
  EXPECT_EQ(env.openFileCount(), base + 3);
  // The count stands at base + 3, and taking off base + 100 must stop at 0 instead of going
  // negative. The base is added back at the end of the test.
  env.lowerOpenFiles(base + 100);  // never below nothing
  EXPECT_EQ(env.openFileCount(), 0);

  // With a low soft limit a larger count lifts it, never past the hard one.
  struct rlimit low = saved;
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max >= 512) {
    // Only the soft limit is lowered. The hard one stays, since an unprivileged process could not
    // raise it again.
    low.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // The count starts from 0 here, so 200 files are announced against a soft limit of 100 and it
    // has to rise to at least 200.
    env.raiseOpenFiles(200);
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_GE(now.rlim_cur, 200u);
    env.lowerOpenFiles(200);
    struct rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, now.rlim_cur);  // lowering only counts
    // More than a finite hard limit can allow: the soft limit is then expected to stop exactly at
    // the hard one.
    env.raiseOpenFiles(1000000000);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max == RLIM_INFINITY ? now.rlim_cur : saved.rlim_max);
    // Takes the huge count off again, so that the count is back at 0 before the base is restored.
    env.lowerOpenFiles(1000000000);
  } else {
    std::printf("hard limit %llu too low to check the lift\n", static_cast<unsigned long long>(saved.rlim_max));
  }
  // The limit holds for the whole process, so the saved one is put back for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &saved);
  env.raiseOpenFiles(base);
  EXPECT_EQ(env.openFileCount(), base);
}

}  // namespace
}  // namespace qv
