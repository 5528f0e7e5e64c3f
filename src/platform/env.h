// Host services. Every file, directory, time, environment and child-process
// call of the system goes through Env, so that a test can wrap the real
// implementation and make any single call fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "platform/calendar.h"
#include "platform/paths.h"
#include "platform/status.h"

namespace qv {

enum class OpenMode {
  kRead,        // existing file, read only
  kReadWrite,   // existing file, read and write
  kCreate,      // read and write, created when missing, never truncated
  kTruncate,    // read and write, created when missing, cut to 0
  kAppend,      // write only at the end, created when missing
  kExclusive,   // read and write, must not exist yet (O_CREAT|O_EXCL)
};

// What a name must be before it is opened. Names from the configuration, the
// command line and the outbound are opened kRegular: without blocking, so
// that a FIFO or a device never stalls the run, and refused unless they name
// a regular file. kRegularNoLink refuses a symbolic link at the last
// component as well (ELOOP), for the outbound, which other users share.
enum class OpenRule { kAny, kRegular, kRegularNoLink };

// The error of an open refused by its rule because the name is not a regular
// file; a directory gives EISDIR. Not a host errno: errorText names it.
constexpr int kNotRegularFile = 0x10000;
// The text of an error number of this layer: the host's strerror, or the
// name of kNotRegularFile.
std::string errorText(int error);

struct FileId {
  uint64_t device = 0, inode = 0;
  bool operator==(const FileId&) const = default;
};

// An open file. Closed on destruction; every file is close-on-exec.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at the current position: the count, 0 at end, -1 on error.
  virtual long read(void* buf, size_t n) = 0;
  // Writes all n bytes at the current position (at the end for kAppend).
  virtual bool write(const void* buf, size_t n) = 0;
  // Positioned forms; they do not move the current position.
  virtual long readAt(uint64_t offset, void* buf, size_t n) = 0;
  virtual bool writeAt(uint64_t offset, const void* buf, size_t n) = 0;
  virtual bool seek(uint64_t offset) = 0;
  virtual int64_t tell() = 0;
  virtual int64_t size() = 0;  // -1 on error
  virtual bool truncate(uint64_t length) = 0;
  virtual bool sync() = 0;
  // Advisory record lock over [offset, offset+length) that other processes
  // on this host honour (an open-file-description lock). With wait false the
  // lock is tried once.
  virtual bool lock(uint64_t offset, uint64_t length, bool exclusive, bool wait) = 0;
  virtual bool unlock(uint64_t offset, uint64_t length) = 0;
  // Closes now; false when the close reports an error (a late write error).
  virtual bool close() = 0;
  virtual const std::string& path() const = 0;
  // Device and inode of the open file (which stays the same when its name
  // is given to another file); false when unknown.
  virtual bool fileId(FileId* id) {
    (void)id;
    return false;
  }
};

struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isFile = false;  // a regular file (links are not followed)
  bool isLink = false;
};

// Broken-down local time. Month 1..12, weekday 0 = Sunday, yearDay 0 = 1 January.
struct LocalTime {
  int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int weekday = 0, yearDay = 0;
};

enum class FileKind { kRegular, kDirectory, kLink, kOther };

// What the file system says of one entry.
struct FileInfo {
  FileKind kind = FileKind::kOther;
  FileId id;
  int64_t size = 0;
  int mode = 0;  // permission bits
  uint32_t owner = 0, group = 0;
  std::time_t modified = 0;
};

// What a command run by Env::runLimitedCommand may use up; 0 is no limit.
struct CommandLimits {
  unsigned timeoutMs = 0;
  std::string watchDir;  // whose size (regular files, links not followed) is watched
  uint64_t maxBytes = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The Env the system uses; tests may install a wrapper. Never null.
  static Env& get();
  // Installs env (not owned); nullptr restores the host's own.
  static void set(Env* env);
  // The host's own implementation.
  static Env& host();

  // Files. On failure the result is null and *error (when given) holds errno.
  virtual std::unique_ptr<File> open(const std::string& path, OpenMode mode, int* error = nullptr,
                                     OpenRule rule = OpenRule::kAny) = 0;
  virtual bool exists(const std::string& path) = 0;       // any kind of entry
  virtual bool isFile(const std::string& path) = 0;       // follows links
  virtual bool isDirectory(const std::string& path) = 0;  // follows links
  virtual int64_t fileSize(const std::string& path) = 0;  // -1 when absent
  virtual bool truncateFile(const std::string& path, uint64_t length) = 0;
  virtual bool remove(const std::string& path) = 0;
  // Replaces the target atomically when it exists.
  virtual bool rename(const std::string& from, const std::string& to) = 0;
  // Fails (errno EEXIST) when the target exists.
  virtual bool renameNoReplace(const std::string& from, const std::string& to) = 0;
  // A second name for an existing file (a hard link); fails (errno EEXIST)
  // when the new name exists.
  virtual bool link(const std::string& existing, const std::string& newName) = 0;
  // Creates a file exclusively with content (empty by default) and closes
  // it (busy flags). A failure carries errno: Exists when the name is
  // taken; a file whose content could not be written is removed again.
  virtual Status createExclusive(const std::string& path, const std::string& content = std::string()) = 0;
  // Opens path (created when missing, a link refused) and takes an
  // exclusive lock on it that lasts while *held lives; the kernel drops it
  // when the process ends, however it ends. Code Busy when another process
  // holds it.
  virtual Status lockExclusive(const std::string& path, std::unique_ptr<File>* held) = 0;
  // Permission bits of a file, -1 when absent; setting them.
  virtual int fileMode(const std::string& path) = 0;
  virtual bool setFileMode(const std::string& path, int mode) = 0;
  // Device and inode (follows links); false when absent.
  virtual bool fileId(const std::string& path, FileId* id) = 0;
  // The entry path names; false when it is absent. With followLinks false a
  // symbolic link is described itself.
  virtual bool fileInfo(const std::string& path, FileInfo* info, bool followLinks = true) = 0;
  // Gives a file another owner and group; false when the run may not.
  virtual bool setFileOwner(const std::string& path, uint32_t owner, uint32_t group) = 0;
  // The target of a symbolic link, "" when path is not a link.
  virtual std::string readLink(const std::string& path) = 0;

  // Directories.
  virtual bool makeDir(const std::string& path) = 0;         // mode 0777 before umask
  virtual bool makePrivateDir(const std::string& path) = 0;  // mode 0700
  // Creates every missing level of path; true when it is a directory afterwards.
  virtual bool makeDirs(const std::string& path) = 0;
  virtual bool removeDir(const std::string& path) = 0;  // an empty directory
  // Removes a tree; a symbolic link inside is removed, never followed.
  virtual bool removeTree(const std::string& path) = 0;
  // The ordinary files of dir (links to ordinary files included) whose name
  // matches pattern ('*', '?') without regard to ASCII case; names only,
  // sorted by byte order.
  virtual std::vector<std::string> findFiles(const std::string& dir, const std::string& pattern) = 0;
  // Every entry of dir but "." and "..", links not followed, sorted by name.
  virtual std::vector<DirEntry> listDir(const std::string& dir) = 0;
  virtual std::string currentDir() = 0;

  // Time.
  virtual std::time_t now() = 0;
  virtual LocalTime localTime(std::time_t t) = 0;
  // Sleeps; 0 yields the processor.
  virtual void sleepMs(unsigned ms) = 0;

  // Processes. The id of this process; whether pid names a process that
  // runs on this host (one of another user included).
  virtual long processId() = 0;
  virtual bool processRuns(long pid) = 0;

  // The environment: name looked up without regard to case; an exact match
  // wins, else the first in the environment. False when unset.
  virtual bool getEnv(const std::string& name, std::string* value) = 0;

  // Runs a command line through /bin/sh -c with standard input from
  // /dev/null, optionally in another working directory. The exit status; -1
  // when the command could not be started or was killed by a signal.
  virtual int runCommand(const std::string& line, const std::string& workDir = "") = 0;
  // The same in a session of its own (no controlling terminal, so nothing
  // can ask for a password), within limits. Ok when it exited with status
  // 0; otherwise why not: it could not be started, was killed, exited with
  // another status, or ran past the timeout or made watchDir hold more than
  // maxBytes, in which case its whole process group is killed. Whatever it
  // left running in its group is killed when it ends. Killed by SIGXFSZ (it
  // reached the file-size limit): code NoSpace with the error EFBIG.
  virtual Status runLimitedCommand(const std::string& line, const std::string& workDir,
                                   const CommandLimits& limits) = 0;

  // Room: the bytes an ordinary user may still write on the file system
  // that holds path, -1 when it cannot be told; and the size the files of
  // this process and its children may grow to (RLIMIT_FSIZE), -1 for none.
  virtual int64_t freeSpace(const std::string& path) = 0;
  virtual int64_t fileSizeLimit() = 0;

  // The count of files the system holds open. Raising it lifts the soft
  // RLIMIT_NOFILE towards the hard limit when the count needs it; lowering
  // only updates the count.
  virtual void raiseOpenFiles(int n) = 0;
  virtual void lowerOpenFiles(int n) = 0;
  virtual int openFileCount() = 0;
  // The most files the process may hold open: the hard RLIMIT_NOFILE as it
  // was at start (a process cannot raise it), or -1 when there is none.
  virtual int openFileLimit() = 0;
};

// Forwards every call to another File; tests derive from it and override the
// one call they want to fail, as with EnvWrapper.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> target) : iTarget(std::move(target)) {}
  File& target() { return *iTarget; }

  long read(void* b, size_t n) override { return iTarget->read(b, n); }
  bool write(const void* b, size_t n) override { return iTarget->write(b, n); }
  long readAt(uint64_t o, void* b, size_t n) override { return iTarget->readAt(o, b, n); }
  bool writeAt(uint64_t o, const void* b, size_t n) override { return iTarget->writeAt(o, b, n); }
  bool seek(uint64_t o) override { return iTarget->seek(o); }
  int64_t tell() override { return iTarget->tell(); }
  int64_t size() override { return iTarget->size(); }
  bool truncate(uint64_t l) override { return iTarget->truncate(l); }
  bool sync() override { return iTarget->sync(); }
  bool lock(uint64_t o, uint64_t l, bool x, bool w) override { return iTarget->lock(o, l, x, w); }
  bool unlock(uint64_t o, uint64_t l) override { return iTarget->unlock(o, l); }
  bool close() override { return iTarget->close(); }
  const std::string& path() const override { return iTarget->path(); }
  bool fileId(FileId* id) override { return iTarget->fileId(id); }

 private:
  std::unique_ptr<File> iTarget;
};

// Forwards every call to another Env; tests derive from it and override the
// one call they want to fail.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : iTarget(target) {}
  Env& target() { return iTarget; }

  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override {
    return iTarget.open(p, m, e, r);
  }
  bool exists(const std::string& p) override { return iTarget.exists(p); }
  bool isFile(const std::string& p) override { return iTarget.isFile(p); }
  bool isDirectory(const std::string& p) override { return iTarget.isDirectory(p); }
  int64_t fileSize(const std::string& p) override { return iTarget.fileSize(p); }
  bool truncateFile(const std::string& p, uint64_t l) override { return iTarget.truncateFile(p, l); }
  bool remove(const std::string& p) override { return iTarget.remove(p); }
  bool rename(const std::string& f, const std::string& t) override { return iTarget.rename(f, t); }
  bool renameNoReplace(const std::string& f, const std::string& t) override { return iTarget.renameNoReplace(f, t); }
  bool link(const std::string& f, const std::string& t) override { return iTarget.link(f, t); }
  Status createExclusive(const std::string& p, const std::string& c = std::string()) override {
    return iTarget.createExclusive(p, c);
  }
  Status lockExclusive(const std::string& p, std::unique_ptr<File>* h) override { return iTarget.lockExclusive(p, h); }
  int fileMode(const std::string& p) override { return iTarget.fileMode(p); }
  bool setFileMode(const std::string& p, int m) override { return iTarget.setFileMode(p, m); }
  bool fileId(const std::string& p, FileId* id) override { return iTarget.fileId(p, id); }
  bool fileInfo(const std::string& p, FileInfo* i, bool f = true) override { return iTarget.fileInfo(p, i, f); }
  bool setFileOwner(const std::string& p, uint32_t o, uint32_t g) override { return iTarget.setFileOwner(p, o, g); }
  std::string readLink(const std::string& p) override { return iTarget.readLink(p); }
  bool makeDir(const std::string& p) override { return iTarget.makeDir(p); }
  bool makePrivateDir(const std::string& p) override { return iTarget.makePrivateDir(p); }
  bool makeDirs(const std::string& p) override { return iTarget.makeDirs(p); }
  bool removeDir(const std::string& p) override { return iTarget.removeDir(p); }
  bool removeTree(const std::string& p) override { return iTarget.removeTree(p); }
  std::vector<std::string> findFiles(const std::string& d, const std::string& pat) override { return iTarget.findFiles(d, pat); }
  std::vector<DirEntry> listDir(const std::string& d) override { return iTarget.listDir(d); }
  std::string currentDir() override { return iTarget.currentDir(); }
  std::time_t now() override { return iTarget.now(); }
  LocalTime localTime(std::time_t t) override { return iTarget.localTime(t); }
  void sleepMs(unsigned ms) override { iTarget.sleepMs(ms); }
  long processId() override { return iTarget.processId(); }
  bool processRuns(long pid) override { return iTarget.processRuns(pid); }
  bool getEnv(const std::string& n, std::string* v) override { return iTarget.getEnv(n, v); }
  int runCommand(const std::string& l, const std::string& w = "") override { return iTarget.runCommand(l, w); }
  Status runLimitedCommand(const std::string& l, const std::string& w, const CommandLimits& c) override {
    return iTarget.runLimitedCommand(l, w, c);
  }
  int64_t freeSpace(const std::string& p) override { return iTarget.freeSpace(p); }
  int64_t fileSizeLimit() override { return iTarget.fileSizeLimit(); }
  void raiseOpenFiles(int n) override { iTarget.raiseOpenFiles(n); }
  void lowerOpenFiles(int n) override { iTarget.lowerOpenFiles(n); }
  int openFileCount() override { return iTarget.openFileCount(); }
  int openFileLimit() override { return iTarget.openFileLimit(); }

 private:
  Env& iTarget;
};

// Installs an Env for the life of a scope (tests).
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& env) { Env::set(&env); }
  ~ScopedEnv() { Env::set(nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// One word for a /bin/sh command line: single-quoted with embedded quotes
// escaped; a relative word starting with '-' gets "./" first.
std::string shellQuote(const std::string& word);

// Whole-file helpers over Env::get().
bool readWholeFile(const std::string& path, std::string* out);
// Writes a file through a temporary in the same directory, synced, then
// renamed over path with the old file's mode (or mode when given), owner and
// group (when the run may set them); the old file stays when anything fails.
// Temporaries that a killed writer left beside path are removed once they
// are older than kStaleTemporarySeconds.
bool writeFileAtomically(const std::string& path, const std::string& content, int mode = -1);
constexpr int kStaleTemporarySeconds = 600;

}  // namespace qv
