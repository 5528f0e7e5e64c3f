// Files in memory for the fuzz targets: an Env whose files named "mem:..."
// live in a map, so a run needs no disk.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/env.h"

namespace qv::fuzz {

class MemFile : public File {
 public:
  MemFile(std::string* data, std::string path) : iData(data), iPath(std::move(path)) {}
  long read(void* b, size_t n) override {
    long got = readAt(iPos, b, n);
    if (got > 0) iPos += static_cast<uint64_t>(got);
    return got;
  }
  bool write(const void* b, size_t n) override {
    if (!writeAt(iPos, b, n)) return false;
    iPos += n;
    return true;
  }
  long readAt(uint64_t o, void* b, size_t n) override {
    if (o >= iData->size()) return 0;
    size_t k = std::min<size_t>(n, iData->size() - o);
    std::memcpy(b, iData->data() + o, k);
    return static_cast<long>(k);
  }
  bool writeAt(uint64_t o, const void* b, size_t n) override {
    if (iData->size() < o + n) iData->resize(o + n);
    std::memcpy(iData->data() + o, b, n);
    return true;
  }
  bool seek(uint64_t o) override {
    iPos = o;
    return true;
  }
  int64_t tell() override { return static_cast<int64_t>(iPos); }
  int64_t size() override { return static_cast<int64_t>(iData->size()); }
  bool truncate(uint64_t l) override {
    iData->resize(l);
    return true;
  }
  bool sync() override { return true; }
  bool lock(uint64_t, uint64_t, bool, bool) override { return true; }
  bool unlock(uint64_t, uint64_t) override { return true; }
  bool close() override { return true; }
  const std::string& path() const override { return iPath; }

 private:
  std::string* iData;
  std::string iPath;
  uint64_t iPos = 0;
};

class MemEnv : public EnvWrapper {
 public:
  MemEnv() : EnvWrapper(Env::host()) {}
  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override {
    if (p.rfind("mem:", 0) != 0) return target().open(p, m, e, r);
    auto it = iFiles.find(p);
    if (it == iFiles.end()) {
      if (m == OpenMode::kRead || m == OpenMode::kReadWrite) return nullptr;
      it = iFiles.emplace(p, std::string()).first;
    }
    if (m == OpenMode::kTruncate) it->second.clear();
    return std::make_unique<MemFile>(&it->second, p);
  }
  std::map<std::string, std::string> iFiles;
};

}  // namespace qv::fuzz
