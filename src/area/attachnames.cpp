/*
 * Strips drive and directory parts from subject words, so that plain file names remain.
 */
#include "area/attachnames.h"

namespace qv {

std::string_view bareFileName(std::string_view word) {
  size_t cut = word.find_last_of("\\/:");
  if (cut != std::string_view::npos) word.remove_prefix(cut + 1);
  return word;
}

std::string bareAttachSubject(std::string_view subject) {
  std::string out;
  size_t at = 0;
  while (at < subject.size()) {
    size_t end = subject.find(' ', at);
    if (end == std::string_view::npos) end = subject.size();
    // C:\OUT\A.ZIP gives A.ZIP; a word ending in a separator, or the gap between two spaces,
    // leaves an empty name.
    std::string_view word = bareFileName(subject.substr(at, end - at));
    at = end + 1;
    if (word.empty()) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace qv
