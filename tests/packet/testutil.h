// Helpers of the packet tests: a fresh temporary directory per test, whole
// files as bytes, and an Env whose files fail on demand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/files.h"
#include "common/tempdir.h"
#include "platform/env.h"

namespace qv::test {

// A file whose writes fail once a byte budget is spent; a failing write
// still puts the bytes that fit (a disk that fills up part-way).
class BudgetFile : public FileWrapper {
 public:
  BudgetFile(std::unique_ptr<File> f, std::atomic<long>* budget) : FileWrapper(std::move(f)), iBudget(budget) {}
  bool write(const void* b, size_t n) override {
    if (!spend(n)) {
      long part = iBudget->load() > 0 ? iBudget->load() : 0L;
      if (part > 0) target().write(b, static_cast<size_t>(part));
      *iBudget = 0;
      return false;
    }
    return target().write(b, n);
  }
  bool writeAt(uint64_t o, const void* b, size_t n) override { return spend(n) && target().writeAt(o, b, n); }

 private:
  bool spend(size_t n) {
    if (*iBudget < 0) return true;  // no limit
    if (static_cast<long>(n) > *iBudget) return false;
    *iBudget -= static_cast<long>(n);
    return true;
  }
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
