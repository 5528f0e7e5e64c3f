#include "config/configline.h"

#include <cstdarg>
#include <cstdio>

#include "log/log.h"

namespace qv {

void ConfigLine::say(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n >= static_cast<int>(sizeof buf)) {
    // A long word in a message: format once more into a buffer that fits.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    consolePrintf("%s", big.c_str());
  } else if (n > 0) {
    consolePrintf("%s", buf);
  }
  ++iMessages;
}

}  // namespace qv
