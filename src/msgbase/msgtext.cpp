/*
 * Converts text between host line ends, the CR form of messages and the bytes a base stores.
 */
#include "msgbase/msgtext.h"

namespace qv {

std::string messageTextFromLines(std::string_view in) {
  std::string text;
  text.reserve(in.size() + 1);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\0') continue;
    if (c == '\n') {
      // The CR was copied already: "a", CR LF, "b" becomes "a", CR, "b", CR.
      if (i > 0 && in[i - 1] == '\r') continue;
      c = '\r';
    }
    text += c;
  }
  // Empty input stays empty.
  if (!text.empty() && text.back() != '\r') text += '\r';
  return text;
}

std::string storedText(std::string_view stored) {
  size_t nul = stored.find('\0');
  if (nul == std::string_view::npos) return std::string(stored);
  std::string text(stored.substr(0, nul));
  for (size_t i = nul + 1; i < stored.size(); ++i)
    if (stored[i] != '\0') text += stored[i];
  return text;
}

}  // namespace qv
