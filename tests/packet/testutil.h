// Helpers of the packet tests: a fresh temporary directory per test, whole
// files as bytes, and an Env whose files fail on demand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "platform/env.h"

namespace qv::test {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (;;) {
      iPath = (std::filesystem::temp_directory_path() /
               ("qv-packet-" + std::to_string(rd()) + std::to_string(rd())))
                  .string();
      std::error_code ec;
      if (std::filesystem::create_directory(iPath, ec)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(iPath, ec);
  }
  const std::string& path() const { return iPath; }
  std::string file(const std::string& name) const { return iPath + "/" + name; }

 private:
  std::string iPath;
};

inline std::string readBytes(const std::string& path) {
  std::string s;
  EXPECT_TRUE(readWholeFile(path, &s)) << path;
  return s;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  auto f = Env::get().open(path, OpenMode::kTruncate);
  ASSERT_TRUE(f) << path;
  ASSERT_TRUE(f->write(bytes.data(), bytes.size()));
  ASSERT_TRUE(f->close());
}

// A file whose writes fail once a byte budget is spent; a failing write
// still puts the bytes that fit (a disk that fills up part-way).
class BudgetFile : public File {
 public:
  BudgetFile(std::unique_ptr<File> f, std::atomic<long>* budget) : iF(std::move(f)), iBudget(budget) {}
  long read(void* b, size_t n) override { return iF->read(b, n); }
  bool write(const void* b, size_t n) override {
    if (!spend(n)) {
      long part = iBudget->load() > 0 ? iBudget->load() : 0L;
      if (part > 0) iF->write(b, static_cast<size_t>(part));
      *iBudget = 0;
      return false;
    }
    return iF->write(b, n);
  }
  long readAt(uint64_t o, void* b, size_t n) override { return iF->readAt(o, b, n); }
  bool writeAt(uint64_t o, const void* b, size_t n) override { return spend(n) && iF->writeAt(o, b, n); }
  bool seek(uint64_t o) override { return iF->seek(o); }
  int64_t tell() override { return iF->tell(); }
  int64_t size() override { return iF->size(); }
  bool truncate(uint64_t l) override { return iF->truncate(l); }
  bool sync() override { return iF->sync(); }
  bool lock(uint64_t o, uint64_t l, bool e, bool w) override { return iF->lock(o, l, e, w); }
  bool unlock(uint64_t o, uint64_t l) override { return iF->unlock(o, l); }
  bool close() override { return iF->close(); }
  const std::string& path() const override { return iF->path(); }

 private:
  bool spend(size_t n) {
    if (*iBudget < 0) return true;  // no limit
    if (static_cast<long>(n) > *iBudget) return false;
    *iBudget -= static_cast<long>(n);
    return true;
  }
  std::unique_ptr<File> iF;
  std::atomic<long>* iBudget;
};

// Hands out BudgetFiles; budget -1 means no limit.
class BudgetEnv : public EnvWrapper {
 public:
  BudgetEnv() : EnvWrapper(Env::host()) {}
  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override {
    auto f = target().open(p, m, e, r);
    if (!f) return f;
    return std::make_unique<BudgetFile>(std::move(f), &iBudget);
  }
  std::atomic<long> iBudget{-1};
};

}  // namespace qv::test
