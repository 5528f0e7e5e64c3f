// Replays every file of a corpus directory through a fuzz target, so that
// the inputs that once found a fault stay regression tests.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Read through the host itself: a target may install an Env of its own
// that knows nothing of the disk.
bool readHostFile(const std::string& path, std::string* out) {
  std::unique_ptr<qv::File> f = qv::Env::host().open(path, qv::OpenMode::kRead);
  if (!f) return false;
  char buf[65536];
  long got;
  while ((got = f->read(buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(got));
  return got == 0;
}

// Walks dir and its subdirectories in name order; links are not followed.
int replayTree(const std::string& dir) {
  int files = 0;
  for (const qv::DirEntry& e : qv::Env::host().listDir(dir)) {
    const std::string path = qv::joinPath(dir, e.name);
    if (e.isDir) {
      files += replayTree(path);
    } else if (e.isFile) {
      std::string bytes;
      if (!readHostFile(path, &bytes)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        continue;
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++files;
    }
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 0;
  // A target without a corpus yet replays nothing and passes.
  for (int i = 1; i < argc; ++i)
    if (qv::Env::host().isDirectory(argv[i])) files += replayTree(argv[i]);
  std::fprintf(stderr, "%d inputs replayed\n", files);
  return 0;
}
