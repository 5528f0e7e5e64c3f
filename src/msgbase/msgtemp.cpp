/*
 * Creates, fills and cleans up temporary files in one directory. Names come from a counter with a
 * random start, and exclusive creation settles any clash by moving on to the next number. A failed
 * write or close removes its file.
 */
#include "msgbase/msgtemp.h"

#include <cerrno>
#include <random>
#include <utility>

#include "msgbase/msgname.h"

namespace qv::msgdir {

// The names start at a random number, so that two writers of one area
// rarely try the same name.
TempFiles::TempFiles(std::string dir) : iDir(std::move(dir)) {
  std::random_device rd;
  iNext = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(Env::get().now());
}

std::unique_ptr<File> TempFiles::create(std::string* path) {
  for (int i = 0; i < 100; ++i) {
    *path = joinPath(iDir, tempName(iNext++));
    int err = 0;
    auto f = Env::get().open(*path, OpenMode::kExclusive, &err);
    if (f) return f;
    // Only a taken name is worth another try; other errors end the search.
    if (err != EEXIST) break;
  }
  return nullptr;
}

std::unique_ptr<File> TempFiles::write(const std::string& content, std::string* path) {
  auto f = create(path);
  if (!f) return nullptr;
  if (!f->write(content.data(), content.size())) {
    // Closed before removal, since some hosts refuse to delete an open file.
    f.reset();
    Env::get().remove(*path);
    return nullptr;
  }
  return f;
}

std::string TempFiles::writeClosed(const std::string& content) {
  std::string path;
  auto f = write(content, &path);
  if (!f) return "";
  // Closing can still report a failed write, so the path is returned only after it succeeds.
  if (!f->close()) {
    Env::get().remove(path);
    return "";
  }
  return path;
}

void TempFiles::sweepStale() {
  if (iSwept) return;
  iSwept = true;
  Env& env = Env::get();
  std::time_t now = env.now();
  for (const std::string& name : env.findFiles(iDir, kTempNamePattern)) {
    std::string path = joinPath(iDir, name);
    FileInfo info;
    if (env.fileInfo(path, &info, false) && info.kind == FileKind::kRegular &&
        info.modified + kStaleTemporarySeconds < now)
      env.remove(path);
  }
}

}  // namespace qv::msgdir
