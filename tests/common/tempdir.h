// A fresh private directory under /tmp for one test, removed with the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "platform/env.h"

namespace qv::test {

// The constructor tries random names until the host makes one of them, and the destructor removes
// the whole tree. Both go through Env::host(), so an Env the test has installed neither counts nor
// refuses these calls.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qv-test") {
    std::random_device rd;
    std::mt19937_64 gen(rd() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // After 100 refused names iPath stays empty, and the destructor then removes nothing.
    for (int i = 0; i < 100 && iPath.empty(); ++i) {
      std::string p = "/tmp/" + prefix + "-" + std::to_string(gen() % 1000000000ull);
      if (Env::host().makePrivateDir(p)) iPath = p;
    }
  }
  ~TempDir() {
    if (!iPath.empty()) Env::host().removeTree(iPath);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return iPath; }
  std::string operator/(const std::string& name) const { return joinPath(iPath, name); }

 private:
  std::string iPath;
};

}  // namespace qv::test
