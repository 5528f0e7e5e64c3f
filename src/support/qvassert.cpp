/*
 * Reports a failed assertion on stderr, flushes it, and aborts the process without returning.
 */
#include "support/qvassert.h"

#include <cstdio>
#include <cstdlib>

namespace qv {
void assertionFailed(const char* expr, const char* module, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, module %s (%s:%d)\n", expr, module, file, line);
  std::fflush(stderr);
  std::abort();
}
}  // namespace qv
