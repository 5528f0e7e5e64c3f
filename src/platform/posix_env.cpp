// The POSIX implementation of the host services.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/rename_fallback.h"

// Serves files, locks, directories, child processes and resource limits through Linux and POSIX
// system calls. Callers reach the services through Env::get(), which gives the installed Env or
// else one process-wide host object; its open and lockExclusive hand out PosixFile objects, each
// owning one descriptor. Path methods refuse a name with a NUL inside before the system sees it,
// and most failures leave their reason in errno. Both ways of running a command share startShell,
// readReport and reap, called in that order. The count of open files, guarded by a mutex, is the
// one piece of state that changes in the host object.
extern char** environ;

#ifndef RENAME_NOREPLACE
// The kernel's own value for this flag, for C library headers that do not define it;
// renameNoReplace passes it straight to the system call.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace qv {

namespace {

// Owns its descriptor from construction until close or destruction. An iFd of -1 means closed.
// read, write, seek and tell share the kernel's file position, while readAt and writeAt carry
// their own offset and leave that position alone.
class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : iFd(fd), iPath(std::move(path)) {}
  ~PosixFile() override {
    if (iFd >= 0) ::close(iFd);
  }

  // Hands all n bytes over through put, which writes one piece: retried on
  // EINTR, a write of nothing is an I/O error.
  template <class Put>
  static bool writeAll(const void* buf, size_t n, Put put) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t done = put(p, n);
      // Nothing was taken when put fails, so after EINTR the same p and n are simply offered
      // again. On any other failure the pieces written before it stay in the file, and the caller
      // is not told how many there were.
      if (done < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Without this a put that keeps answering 0 would loop for ever; errno is set by hand
      // because a result of 0 does not set it.
      if (done == 0) {
        errno = EIO;
        return false;
      }
      p += done;
      n -= static_cast<size_t>(done);
    }
    return true;
  }

  // Makes one successful read at most, so the result may be shorter than n without being the end
  // of the file; 0 means the end (or n was 0), and -1 leaves errno set.
  long read(void* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(iFd, buf, n);
      if (got >= 0) return static_cast<long>(got);
      if (errno != EINTR) return -1;
    }
  }

  bool write(const void* buf, size_t n) override {
    return writeAll(buf, n, [this](const char* p, size_t len) { return ::write(iFd, p, len); });
  }

  long readAt(uint64_t offset, void* buf, size_t n) override {
    // off_t is signed: a larger offset would turn negative in the cast, so it is refused with
    // EINVAL first. writeAt, seek, truncate and fillRange keep the same rule.
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
      errno = EINVAL;
      return -1;
    }
    for (;;) {
      ssize_t got = ::pread(iFd, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<long>(got);
      if (errno != EINTR) return -1;
    }
  }

  bool writeAt(uint64_t offset, const void* buf, size_t n) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
      errno = EINVAL;
      return false;
    }
    // offset is captured by reference so that it moves on with each partial write. With 10 bytes
    // for offset 100 and a first pwrite that takes 6, the next call writes the remaining 4 at 106.
    return writeAll(buf, n, [this, &offset](const char* p, size_t len) {
      ssize_t put = ::pwrite(iFd, p, len, static_cast<off_t>(offset));
      if (put > 0) offset += static_cast<uint64_t>(put);
      return put;
    });
  }

  bool seek(uint64_t offset) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
      errno = EINVAL;
      return false;
    }
    return ::lseek(iFd, static_cast<off_t>(offset), SEEK_SET) >= 0;
  }

  int64_t tell() override { return ::lseek(iFd, 0, SEEK_CUR); }

  int64_t size() override {
    struct stat st;
    if (::fstat(iFd, &st) != 0) return -1;
    return st.st_size;
  }

  bool truncate(uint64_t length) override {
    if (length > static_cast<uint64_t>(INT64_MAX)) {
      errno = EINVAL;
      return false;
    }
    for (;;) {
      if (::ftruncate(iFd, static_cast<off_t>(length)) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

  bool sync() override { return ::fsync(iFd) == 0; }

  // Open-file-description locks belong to this open file, not to the process: two separate opens
  // of one file conflict even within one process, and closing another descriptor of the file does
  // not drop the lock. A shared lock needs a descriptor open for reading, an exclusive one a
  // descriptor open for writing.
  bool lock(uint64_t offset, uint64_t length, bool exclusive, bool wait) override {
    struct flock fl;
    if (!fillRange(&fl, offset, length)) return false;
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    int cmd = wait ? F_OFD_SETLKW : F_OFD_SETLK;
    for (;;) {
      if (::fcntl(iFd, cmd, &fl) == 0) return true;
      // An interrupted wait is taken up again; without wait the first failure is final, a range
      // held by someone else included.
      if (errno != EINTR || !wait) return false;
    }
  }

  bool unlock(uint64_t offset, uint64_t length) override {
    struct flock fl;
    if (!fillRange(&fl, offset, length)) return false;
    fl.l_type = F_UNLCK;
    return ::fcntl(iFd, F_OFD_SETLK, &fl) == 0;
  }

  bool close() override {
    if (iFd < 0) return true;
    int fd = iFd;
    // Cleared before the call, so that the destructor cannot close the number a second time, when
    // it may already belong to another file. A repeated close() then answers true.
    iFd = -1;
    // After close the descriptor is gone whatever it reports (Linux), so
    // it is never retried; the error is the late write error of the file.
    return ::close(fd) == 0;
  }

  const std::string& path() const override { return iPath; }

  bool fileId(FileId* id) override {
    struct stat st;
    if (iFd < 0 || ::fstat(iFd, &st) != 0) return false;
    if (id) {
      id->device = static_cast<uint64_t>(st.st_dev);
      id->inode = static_cast<uint64_t>(st.st_ino);
    }
    return true;
  }

 private:
  static bool fillRange(struct flock* fl, uint64_t offset, uint64_t length) {
    std::memset(fl, 0, sizeof *fl);
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
      errno = EINVAL;
      return false;
    }
    fl->l_whence = SEEK_SET;
    fl->l_start = static_cast<off_t>(offset);
    // A length past what off_t holds means "to the end and beyond", which
    // is what a length of 0 says to the kernel.
    uint64_t room = static_cast<uint64_t>(INT64_MAX) - offset;
    // With offset INT64_MAX - 10 there is room for 10 bytes: a length of 100 becomes 0, to the
    // end, while a length of 10 is kept. A length given as 0 also reaches to the end.
    fl->l_len = length > room ? 0 : static_cast<off_t>(length);
    fl->l_pid = 0;  // required for open-file-description locks
    return true;
  }

  int iFd;
  std::string iPath;
};

// A failed system call as a Status: the code from errno, the host's words
// after what was asked.
Status errnoStatus(const std::string& what, int err) {
  Status::Code code = Status::Code::kIoError;
  if (err == EEXIST) code = Status::Code::kExists;
  else if (err == ENOENT || err == ENOTDIR) code = Status::Code::kNotFound;
  else if (err == ENOSPC || err == EDQUOT) code = Status::Code::kNoSpace;
  else if (err == EINVAL || err == ENAMETOOLONG) code = Status::Code::kInvalid;
  return Status::error(code, what + ": " + std::strerror(err), err);
}

// A name with a NUL byte inside would reach the system cut short and name
// another file; it is refused instead.
bool hasNul(const std::string& s) {
  if (s.find('\0') == std::string::npos) return false;
  errno = EINVAL;
  return true;
}

// Keeps fd, opened without blocking, when it is a regular file, and then
// makes it blocking again; otherwise closes it and sets errno.
bool keepRegular(int fd) {
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    // A directory gets the system's own EISDIR; other kinds, such as a FIFO or a device, have no
    // fitting errno and get kNotRegularFile, which errorText puts into words.
    err = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  } else {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err == 0) return true;
  ::close(fd);
  // Set after the close, which may itself change errno.
  errno = err;
  return false;
}

// Takes a length for a because it points at the name part of a "NAME=value" entry, which ends at
// the '=' and not at a NUL. Only A to Z are folded, so the locale plays no part.
bool equalsIgnoreCase(const char* a, size_t aLen, const std::string& b) {
  if (aLen != b.size()) return false;
  for (size_t i = 0; i < aLen; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Removes every entry of the open directory fd (which it takes over),
// never following a symbolic link.
bool removeContents(int fd) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  // All names are collected before anything is removed, since POSIX leaves open what readdir
  // returns for entries that change during the scan.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  bool ok = true;
  int dfd = ::dirfd(d);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that has vanished meanwhile is what was wanted, so ENOENT is no failure.
      if (errno != ENOENT) ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW: an entry swapped for a link since the stat is not entered.
      int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        if (!removeContents(sub)) ok = false;
        if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
        continue;
      }
    }
    // Also reached when a directory could not be opened above: if a link has taken its place, the
    // link itself is removed here; if it is still a directory, unlinkat without AT_REMOVEDIR fails
    // and the result is false.
    if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) ok = false;
  }
  ::closedir(d);
  return ok;
}

// Starts /bin/sh -c line in workDir with standard input from /dev/null; in
// a session (and process group) of its own when asked. The child tells
// through *report when it could not start (a successful exec closes the
// pipe empty). The child's pid, or -1.
pid_t startShell(const std::string& line, const std::string& workDir, bool ownSession, int* report) {
  if (hasNul(line) || hasNul(workDir)) return -1;
  // Whatever the console holds goes out before the child writes its own.
  std::fflush(stdout);
  // Unflushed text would be copied by the fork into the child's buffers as well, and would come
  // out after the command's output if the parent flushed it later.
  std::fflush(stderr);
  int pipeFds[2];
  // Close-on-exec is what makes the report work: a successful exec closes the child's writing end,
  // and the parent's read then meets the end of the pipe instead of an error number.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  // Built before the fork, because the child of a threaded process must not allocate memory:
  // another thread may have held the allocator's lock at that moment.
  const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
  const char* dir = workDir.empty() ? nullptr : workDir.c_str();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    ::close(pipeFds[0]);
    // An ignored signal and a blocked mask both survive an exec. If this process ignores SIGPIPE,
    // a shell pipeline would inherit that, and its writers would not end when their reader goes.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (ownSession && ::setsid() < 0) err = errno;
    // Opened without O_CLOEXEC on purpose: when descriptor 0 was closed in the parent, the open
    // lands on 0 itself and has to stay open through the exec. Otherwise dup2 makes the copy on 0,
    // which does not carry the flag either.
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) {
      err = errno;
    } else {
      if (in != 0) {
        if (::dup2(in, 0) < 0) err = errno;
        ::close(in);
      }
    }
    if (!err && dir && ::chdir(dir) != 0) err = errno;
    if (!err) {
      ::execv("/bin/sh", const_cast<char* const*>(argv));
      err = errno;
    }
    // Reached only when a step or the exec failed. The errno goes through the pipe, so the parent
    // can tell this from a command that itself ends with 127.
    ssize_t ignored = ::write(pipeFds[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  *report = pipeFds[0];
  return pid;
}

// The child's errno when it could not start, 0 when it did.
int readReport(int fd) {
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(fd, &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got > 0 ? childErr : 0;
}

bool reap(pid_t pid, int* status) {
  pid_t w;
  do {
    w = ::waitpid(pid, status, 0);
  } while (w < 0 && errno == EINTR);
  return w >= 0;
}

// The bytes of the regular files under dir, links not followed; the walk
// stops once it passes limit.
uint64_t treeBytes(const std::string& dir, uint64_t limit) {
  uint64_t total = 0;
  std::vector<std::string> todo{dir};
  // The limit is looked at between directories: one that is begun is summed to its end. With a
  // limit of 100 and three files of 60 in one directory the result is 180, so it tells that the
  // limit was passed, not the size of the whole tree.
  while (!todo.empty() && total <= limit) {
    std::string d = std::move(todo.back());
    todo.pop_back();
    DIR* h = ::opendir(d.c_str());
    if (!h) continue;
    while (struct dirent* e = ::readdir(h)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string p = d + "/" + e->d_name;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) todo.push_back(p);
      else if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    }
    ::closedir(h);
  }
  return total;
}

class PosixEnv : public Env {
 public:
  // On failure gives null and, when error is given, an errno value or kNotRegularFile; on success
  // *error is 0. Callers such as createFreeName rely on *error being EEXIST when an exclusive
  // creation finds the name taken.
  std::unique_ptr<File> open(const std::string& path, OpenMode mode, int* error, OpenRule rule) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead: flags |= O_RDONLY; break;
      case OpenMode::kReadWrite: flags |= O_RDWR; break;
      case OpenMode::kCreate: flags |= O_RDWR | O_CREAT; break;
      case OpenMode::kTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
      case OpenMode::kAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
      case OpenMode::kExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    if (hasNul(path)) {
      if (error) *error = EINVAL;
      return nullptr;
    }
    auto fail = [error](int code) -> std::unique_ptr<File> {
      if (error) *error = code;
      return nullptr;
    };
    bool regularOnly = rule != OpenRule::kAny;
    if (regularOnly) {
      // A device is not even opened (opening one may already act); the
      // check after the open catches a name swapped in between.
      struct stat st;
      // kRegularNoLink looks at the name itself, so a link shows up as a link and is refused with
      // ELOOP; the other rule looks at what the link leads to. A failed look is not an error yet:
      // the file may be about to be created, and otherwise the open reports the reason.
      int got = rule == OpenRule::kRegularNoLink ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
      if (got == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISLNK(st.st_mode)) return fail(ELOOP);
        return fail(S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile);
      }
      // O_NONBLOCK keeps the open from waiting on a FIFO that was swapped in after the look, and
      // O_NOCTTY keeps a terminal from becoming the controlling one.
      flags |= O_NONBLOCK | O_NOCTTY;
      if (rule == OpenRule::kRegularNoLink) flags |= O_NOFOLLOW;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // A FIFO without a reader, or a socket, refuses a non-blocking open.
      return fail(regularOnly && errno == ENXIO ? kNotRegularFile : errno);
    }
    // Checked on the descriptor, which cannot be exchanged any more, unlike the name looked at
    // before. The errno is kept in code because the close may change it.
    if (regularOnly) {
      struct stat st;
      int code = 0;
      if (::fstat(fd, &st) != 0)
        code = errno;
      else if (!S_ISREG(st.st_mode))
        code = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
      if (code != 0) {
        ::close(fd);
        return fail(code);
      }
      // Reads and writes of a regular file never block; the flag goes all
      // the same, so that the file behaves as any other.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (error) *error = 0;
    return std::make_unique<PosixFile>(fd, path);
  }

  // Takes the lock without waiting: kBusy means that someone else holds it, kIoError that the file
  // could not be opened or locked. The lock lasts as long as the file in *held stays open. A lock
  // already in *held is given up first, whatever the outcome. The lock file itself is not removed
  // on release.
  Status lockExclusive(const std::string& path, std::unique_ptr<File>* held) override {
    held->reset();
    if (hasNul(path)) return Status::error(Status::Code::kInvalid, "Invalid lock file name", EINVAL);
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    // A lock file that the sysop made in a directory this run may not write.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      do {
        // flock does not ask for write access on a local file system, so a descriptor open for
        // reading can carry the exclusive lock as well. O_CREAT is left out: the file has to be
        // there already.
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
    }
    // keepRegular has closed the descriptor and set errno when it answers false, so the error
    // branch below serves both failures.
    if (fd >= 0 && !keepRegular(fd)) fd = -1;
    if (fd < 0) {
      int err = errno;
      return Status::error(Status::Code::kIoError, "Unable to open lock file '" + path + "': " + errorText(err), err);
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return Status::error(Status::Code::kBusy, "Lock file '" + path + "' is held", err);
      return Status::error(Status::Code::kIoError, "Unable to lock '" + path + "': " + errorText(err), err);
    }
    *held = std::make_unique<PosixFile>(fd, path);
    return Status::ok();
  }

  bool exists(const std::string& path) override {
    if (hasNul(path)) return false;
    struct stat st;
    // lstat, so a link counts even when its target is missing. The free-name search depends on
    // this: such a name is taken, and a rename that never replaces would fail on it.
    return ::lstat(path.c_str(), &st) == 0;
  }

  bool isFile(const std::string& path) override {
    if (hasNul(path)) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool isDirectory(const std::string& path) override {
    if (hasNul(path)) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  int64_t fileSize(const std::string& path) override {
    if (hasNul(path)) return -1;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
  }

  bool truncateFile(const std::string& path, uint64_t length) override {
    if (hasNul(path)) return false;
    if (length > static_cast<uint64_t>(INT64_MAX)) {
      errno = EINVAL;
      return false;
    }
    // A length beyond the present size makes the file longer, and the added part reads as zeros.
    return ::truncate(path.c_str(), static_cast<off_t>(length)) == 0;
  }

  bool remove(const std::string& path) override {
    if (hasNul(path)) return false;
    return ::unlink(path.c_str()) == 0;
  }

  bool rename(const std::string& from, const std::string& to) override {
    if (hasNul(from) || hasNul(to)) return false;
    // Replaces an existing file at to in one step, which is what writeFileAtomically builds on;
    // renameNoReplace is the variant that leaves it alone.
    return ::rename(from.c_str(), to.c_str()) == 0;
  }

  bool renameNoReplace(const std::string& from, const std::string& to) override {
    if (hasNul(from) || hasNul(to)) return false;
    // Called by number, so no wrapper in the C library is needed. Kernel and file system do the
    // check and the rename as one step, so nobody can take the name in between.
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    // EINVAL comes from a file system that does not know the flag, ENOSYS from a kernel without
    // the call; these two go on to the way by links. Any other error, EEXIST for a taken name
    // among them, is the answer.
    if (errno != EINVAL && errno != ENOSYS) return false;
    return detail::renameByLink(from, to);
  }

  bool link(const std::string& existing, const std::string& newName) override {
    if (hasNul(existing) || hasNul(newName)) return false;
    return ::link(existing.c_str(), newName.c_str()) == 0;
  }

  // Either the whole content stands under path afterwards or the new file is removed again. Since
  // O_EXCL made the file here, the removal on failure does not hit one that was there before; a
  // taken name ends at the open with kExists.
  Status createExclusive(const std::string& path, const std::string& content) override {
    if (hasNul(path)) return Status::error(Status::Code::kInvalid, "cannot create " + path + ": a NUL in the name", EINVAL);
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errnoStatus("cannot create " + path, errno);
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of 0 bytes sets no errno, so it is reported as a full disk.
        int error = n < 0 ? errno : ENOSPC;
        ::close(fd);
        ::unlink(path.c_str());
        return errnoStatus("cannot write " + path, error);
      }
      done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at the close, so an error here counts as a
    // failed creation and the file goes too.
    if (::close(fd) != 0) {
      int error = errno;
      ::unlink(path.c_str());
      return errnoStatus("cannot create " + path, error);
    }
    return Status::ok();
  }

  int fileMode(const std::string& path) override {
    if (hasNul(path)) return -1;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }

  bool setFileMode(const std::string& path, int mode) override {
    if (hasNul(path)) return false;
    return ::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0;
  }

  bool fileId(const std::string& path, FileId* id) override {
    if (hasNul(path)) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    if (id) {
      id->device = static_cast<uint64_t>(st.st_dev);
      id->inode = static_cast<uint64_t>(st.st_ino);
    }
    return true;
  }

  bool fileInfo(const std::string& path, FileInfo* info, bool followLinks) override {
    if (hasNul(path)) return false;
    struct stat st;
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
    if (info) {
      info->kind = S_ISREG(st.st_mode)   ? FileKind::kRegular
                   : S_ISDIR(st.st_mode) ? FileKind::kDirectory
                   : S_ISLNK(st.st_mode) ? FileKind::kLink
                                         : FileKind::kOther;
      info->id.device = static_cast<uint64_t>(st.st_dev);
      info->id.inode = static_cast<uint64_t>(st.st_ino);
      info->size = st.st_size;
      info->mode = static_cast<int>(st.st_mode & 07777);
      info->owner = static_cast<uint32_t>(st.st_uid);
      info->group = static_cast<uint32_t>(st.st_gid);
      info->modified = st.st_mtime;
    }
    return true;
  }

  bool setFileOwner(const std::string& path, uint32_t owner, uint32_t group) override {
    if (hasNul(path)) return false;
    // lchown changes a link itself, not the file it leads to. Unprivileged processes generally may
    // not give a file to another owner, so callers must expect false here.
    return ::lchown(path.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0;
  }

  std::string readLink(const std::string& path) override {
    if (hasNul(path)) return "";
    std::vector<char> buf(256);
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return "";
      // readlink cuts a long target short without saying so, so a completely filled buffer is
      // taken as perhaps cut. A target of exactly 256 bytes fills the first buffer and is read
      // again with 512.
      if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
      if (buf.size() > (1u << 20)) return "";
      buf.resize(buf.size() * 2);
    }
  }

  bool makeDir(const std::string& path) override {
    if (hasNul(path)) return false;
    return ::mkdir(path.c_str(), 0777) == 0;
  }
  bool makePrivateDir(const std::string& path) override {
    if (hasNul(path)) return false;
    return ::mkdir(path.c_str(), 0700) == 0;
  }

  // Works on each prefix that ends before a separator or at the end of the path. For "/a//b/" the
  // trimmed path is "/a//b": pos 2 makes "/a", pos 3 is skipped as doubled, and pos 5 makes
  // "/a//b". Levels already made stay when a later one fails.
  bool makeDirs(const std::string& path) override {
    if (hasNul(path)) return false;
    if (path.empty()) {
      errno = ENOENT;
      return false;
    }
    std::string p = trimTrailingSeparators(path);
    for (size_t pos = 1; pos <= p.size(); ++pos) {
      if (pos != p.size() && p[pos] != '/') continue;
      if (p[pos - 1] == '/') continue;  // a doubled separator
      std::string level = p.substr(0, pos);
      if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
        // A missing level may still be there when another process made it.
        if (!isDirectory(level)) return false;
      }
    }
    // EEXIST was let pass in the loop, and it is also the answer when a plain file has the name;
    // this last look tells the two apart.
    if (isDirectory(p)) return true;
    errno = ENOTDIR;
    return false;
  }

  bool removeDir(const std::string& path) override {
    if (hasNul(path)) return false;
    return ::rmdir(path.c_str()) == 0;
  }

  bool removeTree(const std::string& path) override {
    if (hasNul(path)) return false;
    // A trailing separator would make lstat and open follow a link to its directory, so it has to
    // go before the kind of the entry is looked at.
    std::string p = trimTrailingSeparators(path);
    struct stat st;
    if (p.empty() || ::lstat(p.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return ::unlink(p.c_str()) == 0;  // a link is removed itself
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // The directory was exchanged for a link or a file after the lstat; that entry itself is
      // removed and nothing behind it is touched.
      if (errno == ELOOP || errno == ENOTDIR) return ::unlink(p.c_str()) == 0;
      return false;
    }
    bool ok = removeContents(fd);
    if (::rmdir(p.c_str()) != 0) ok = false;
    return ok;
  }

  // Gives bare names without dir, sorted by byte value, since readdir has no order of its own. A
  // directory that cannot be opened gives the same empty list as one without matches.
  std::vector<std::string> findFiles(const std::string& dir, const std::string& pattern) override {
    if (hasNul(dir)) return {};
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return out;
    int fd = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (!wildcardMatch(pattern, name)) continue;
      bool regular = e->d_type == DT_REG;
      // Some file systems do not fill in d_type, and a link says nothing of its target, so these
      // two need a stat. A link to a regular file is listed; a dangling one is not.
      if (!regular && (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)) {
        struct stat st;  // follows a link to what it names
        regular = ::fstatat(fd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
      }
      if (regular) out.emplace_back(name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<DirEntry> listDir(const std::string& dir) override {
    if (hasNul(dir)) return {};
    std::vector<DirEntry> out;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return out;
    int fd = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      DirEntry entry;
      entry.name = e->d_name;
      unsigned char type = e->d_type;
      // Unlike findFiles this does not follow links: a link to a file has isLink set and isFile
      // clear. When the kind cannot be found out, all three flags stay false and the entry is
      // still listed.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISDIR(st.st_mode)) type = DT_DIR;
          else if (S_ISREG(st.st_mode)) type = DT_REG;
          else if (S_ISLNK(st.st_mode)) type = DT_LNK;
        }
      }
      entry.isDir = type == DT_DIR;
      entry.isFile = type == DT_REG;
      entry.isLink = type == DT_LNK;
      out.push_back(std::move(entry));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  std::string currentDir() override {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
      if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
      if (errno != ERANGE || buf.size() > (1u << 20)) return "";
      buf.resize(buf.size() * 2);
    }
  }

  long processId() override { return static_cast<long>(::getpid()); }

  // A process of another user answers EPERM: it runs all the same.
  bool processRuns(long pid) override {
    // kill takes 0 and negative numbers as process groups, and a number above INT_MAX would be cut
    // by the cast to pid_t; neither names one process. Signal 0 below sends nothing and only
    // checks.
    if (pid <= 0 || pid > INT_MAX) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }

  std::time_t now() override { return std::time(nullptr); }

  LocalTime localTime(std::time_t t) override {
    LocalTime out;
    struct tm tm;
    // A time that cannot be converted gives LocalTime as it is constructed. Otherwise the year is
    // the full one and months run from 1, while weekday (0 is Sunday) and yearDay keep counting
    // from 0 as the C library does.
    if (!::localtime_r(&t, &tm)) return out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.weekday = tm.tm_wday;
    out.yearDay = tm.tm_yday;
    return out;
  }

  void sleepMs(unsigned ms) override {
    if (ms == 0)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  // An exact match wins; only without one does the first entry that differs in case alone count,
  // so a request for "Path" can find "PATH". A variable set to an empty value is found and answers
  // true.
  bool getEnv(const std::string& name, std::string* value) override {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return false;
    if (const char* exact = ::getenv(name.c_str())) {
      if (value) *value = exact;
      return true;
    }
    for (char** e = environ; e && *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (!eq) continue;
      if (equalsIgnoreCase(*e, static_cast<size_t>(eq - *e), name)) {
        if (value) *value = eq + 1;
        return true;
      }
    }
    return false;
  }

  // Waits without a time limit and gives the shell's exit status, 0 to 255. -1 means that the
  // shell could not be started or waited for, or that a signal ended it. A command the shell
  // cannot find is not -1 but the shell's own 127.
  int runCommand(const std::string& line, const std::string& workDir) override {
    int report = -1;
    pid_t pid = startShell(line, workDir, false, &report);
    if (pid < 0) return -1;
    int childErr = readReport(report);
    int status = 0;
    if (!reap(pid, &status)) return -1;
    if (childErr != 0) {
      errno = childErr;
      return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
  }

  // Runs the line in a session of its own and polls it until it ends or passes a limit. Then the
  // whole process group is killed and the shell reaped, in that order. A limit that was hit
  // decides the result ahead of the exit status.
  Status runLimitedCommand(const std::string& line, const std::string& workDir,
                           const CommandLimits& limits) override {
    int report = -1;
    pid_t pid = startShell(line, workDir, true, &report);
    if (pid < 0) return Status::error(Status::Code::kInvalid, "the command could not be started", errno);
    int childErr = readReport(report);
    if (childErr != 0) {
      int status = 0;
      // A child that failed before its exec still has to be collected, or it would stay as a
      // zombie.
      reap(pid, &status);
      return Status::error(Status::Code::kInvalid, "the command could not be started", childErr);
    }
    const auto start = std::chrono::steady_clock::now();
    // The pauses run 1, 2, 4, 8 and then 16 ms: a short command is noticed quickly, a long one
    // costs few wake-ups. Limits are looked at once a round, so a command can overshoot them a
    // little.
    unsigned step = 1;
    Status stopped;
    for (;;) {
      // Ended, but not yet reaped: its process group is still ours to end.
      siginfo_t info;
      // With WNOHANG waitid answers 0 both for a child that has ended and for none yet; si_pid
      // tells them apart, and it must start as 0 for that.
      std::memset(&info, 0, sizeof info);
      int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (w < 0 && errno != EINTR) break;
      if (w == 0 && info.si_pid == pid) break;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (limits.timeoutMs != 0 && ms.count() >= static_cast<long>(limits.timeoutMs)) {
        // Whole seconds are worded as such: 5000 gives "5 s", 1500 gives "1500 ms".
        std::string after = limits.timeoutMs % 1000 == 0 ? std::to_string(limits.timeoutMs / 1000) + " s"
                                                           : std::to_string(limits.timeoutMs) + " ms";
        stopped = Status::error(Status::Code::kBusy, "the command was stopped after " + after);
        break;
      }
      // A maxBytes of 0 or an empty watchDir turns this check off. It walks the directory again in
      // each round; handing the limit to treeBytes lets the walk end early once the answer is
      // known.
      if (limits.maxBytes != 0 && !limits.watchDir.empty() && treeBytes(limits.watchDir, limits.maxBytes) > limits.maxBytes) {
        stopped = Status::error(Status::Code::kNoSpace, "the command was stopped: " + limits.watchDir + " holds more than " +
                                                           std::to_string(limits.maxBytes) + " bytes");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
      if (step < 16) step *= 2;
    }
    // Whatever it left running in the background goes with it.
    ::kill(-pid, SIGKILL);
    int status = 0;
    if (!reap(pid, &status)) return Status::error(Status::Code::kIoError, "the command could not be waited for", errno);
    if (!stopped.isOk()) return stopped;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::ok();
    if (WIFEXITED(status))
      return Status::error(Status::Code::kIoError, "the command exited with status " + std::to_string(WEXITSTATUS(status)));
    const std::string killed = "the command was killed by signal " + std::to_string(WTERMSIG(status));
    // The system sends SIGXFSZ when a file would grow past the file size limit of the process, so
    // this is reported as a lack of space and not as a plain failure.
    if (WTERMSIG(status) == SIGXFSZ) return Status::error(Status::Code::kNoSpace, killed, EFBIG);
    return Status::error(Status::Code::kIoError, killed);
  }

  int64_t freeSpace(const std::string& path) override {
    struct statvfs fs;
    if (::statvfs(path.c_str(), &fs) != 0) return -1;
    // f_bavail leaves out the blocks kept for the superuser, and it is counted in units of
    // f_frsize, not f_bsize.
    const uint64_t bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    return bytes > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
  }

  int64_t fileSizeLimit() override {
    struct rlimit rl;
    // The soft limit is the one the kernel enforces. -1 stands both for no limit and for one that
    // could not be read.
    if (::getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1;
    return rl.rlim_cur > rlim_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(rl.rlim_cur);
  }

  // Callers announce n files before or while they hold them, and give them back with
  // lowerOpenFiles. Only the soft limit is raised, as far as the hard one allows; a failure is not
  // reported, so opening a file can still fail.
  void raiseOpenFiles(int n) override {
    if (n <= 0) return;
    std::lock_guard<std::mutex> guard(iCountLock);
    iOpenFiles += n;
    // Room for what the count does not know of: standard streams, the log,
    // directory searches, children's pipes.
    constexpr rlim_t kMargin = 64;
    rlim_t want = static_cast<rlim_t>(iOpenFiles) + kMargin;
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    // With a soft limit of 1024 and a hard one of 4096, a count of 2000 wants 2064 and gets it,
    // while a count of 5000 wants 5064 and gets 4096. A soft limit that already suffices is left
    // as it is.
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
      rlim_t target = want;
      if (rl.rlim_max != RLIM_INFINITY && target > rl.rlim_max) target = rl.rlim_max;
      if (target > rl.rlim_cur) {
        rl.rlim_cur = target;
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
    }
  }

  void lowerOpenFiles(int n) override {
    if (n <= 0) return;
    std::lock_guard<std::mutex> guard(iCountLock);
    // Stops at 0 if more is given back than was announced. The system's limit stays where it was
    // raised to.
    iOpenFiles = n > iOpenFiles ? 0 : iOpenFiles - n;
  }

  int openFileCount() override {
    std::lock_guard<std::mutex> guard(iCountLock);
    return iOpenFiles;
  }

  int openFileLimit() override { return iOpenFileLimit; }

 private:
  // The hard limit, or -1 when there is none, when it does not fit an int or when it cannot be
  // read.
  static int hardOpenFileLimit() {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max == RLIM_INFINITY || rl.rlim_max > rlim_t(INT_MAX))
      return -1;
    return static_cast<int>(rl.rlim_max);
  }

  // Guards iOpenFiles and also the reading and setting of the limit in raiseOpenFiles; two threads
  // raising at once could otherwise put a smaller limit over a larger one.
  std::mutex iCountLock;
  int iOpenFiles = 0;
  const int iOpenFileLimit = hardOpenFileLimit();
};

// Null means that the host's own implementation serves. The release store in set pairs with the
// acquire load in get, so a thread that sees the new pointer also sees the object it points to
// fully built.
std::atomic<Env*> gInstalled{nullptr};

}  // namespace

bool detail::renameByLink(const std::string& from, const std::string& to) {
  // link fails with EEXIST on a taken name, which gives the same promise as the flagged rename.
  // Until the unlink the file has both names, and a process that dies in between leaves both.
  // Directories cannot be moved this way, as they take no hard links.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  if (::unlink(from.c_str()) != 0) {
    int saved = errno;
    ::unlink(to.c_str());  // leave things as they were
    // The caller should learn why from could not be removed, not how the clearing up went.
    errno = saved;
    return false;
  }
  return true;
}

Env& Env::host() {
  static PosixEnv* env = new PosixEnv;  // never destroyed: used until the very end
  return *env;
}

Env& Env::get() {
  Env* env = gInstalled.load(std::memory_order_acquire);
  return env ? *env : host();
}

// Takes no ownership: the object must stay alive for as long as anyone may still use it. Null
// brings the host's implementation back.
void Env::set(Env* env) { gInstalled.store(env, std::memory_order_release); }

}  // namespace qv
