// Assertions that stay on in every build: a broken invariant stops the
// program with the expression and the module that found it.
#pragma once

namespace qv {
[[noreturn]] void assertionFailed(const char* expr, const char* module, const char* file, int line);
}

#define QV_ASSERT(expr, module) \
  ((expr) ? static_cast<void>(0) : ::qv::assertionFailed(#expr, module, __FILE__, __LINE__))
