#include "msgbase/msgtext.h"

namespace qv {

std::string messageTextFromLines(std::string_view in) {
  std::string text;
  text.reserve(in.size() + 1);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\0') continue;
    if (c == '\n') {
      if (i > 0 && in[i - 1] == '\r') continue;
      c = '\r';
    }
    text += c;
  }
  if (!text.empty() && text.back() != '\r') text += '\r';
  return text;
}

}  // namespace qv
