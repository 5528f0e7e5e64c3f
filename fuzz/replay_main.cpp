// Replays every file of a corpus directory through a fuzz target, so that
// the inputs that once found a fault stay regression tests.
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Walks dir and its subdirectories in name order; links are not followed.
int replayTree(const std::string& dir) {
  int files = 0;
  for (const qv::DirEntry& e : qv::Env::host().listDir(dir)) {
    const std::string path = qv::joinPath(dir, e.name);
    if (e.isDir) {
      files += replayTree(path);
    } else if (e.isFile) {
      std::string bytes;
      if (!qv::readWholeFile(path, &bytes)) {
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
  std::printf("%d inputs replayed\n", files);
  return 0;
}
