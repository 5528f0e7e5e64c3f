#include "areamgr/newarea.h"

#include <cstdint>
#include <cstdio>

namespace qv {

namespace {

constexpr size_t kFatNameLength = 8;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// What the original file systems refuse in a name.
bool isRefusedInName(unsigned char c) {
  switch (c) {
    case '"':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '?':
    case '\\':
    case '`':
      return true;
    default:
      return false;
  }
}

// What would lead the name out of its directory, or hide it, here.
bool isUnsafeHere(unsigned char c, size_t at) { return c == '/' || isControl(c) || (at == 0 && c == '.'); }

std::string replaced(std::string_view text, bool dots) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (isRefusedInName(c) || isUnsafeHere(c, i) || (dots && c == '.')) out[i] = '_';
  }
  return out;
}

}  // namespace

bool isAcceptableTag(std::string_view tag) {
  if (tag.empty()) return false;
  for (char ch : tag) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '"' || c == '\'' || isControl(c) || c == 0xFF) return false;
  }
  return true;
}

std::string shownTag(std::string_view tag) {
  std::string out(tag);
  for (char& ch : out)
    if (isControl(static_cast<unsigned char>(ch))) ch = '?';
  return out;
}

std::string newAreaFileName(std::string_view tag, NewAreaMode mode) {
  switch (mode) {
    case NewAreaMode::kChksum: {
      uint32_t sum = 0;
      for (size_t i = 0; i < tag.size(); ++i) sum += uint32_t(i + 1) * static_cast<unsigned char>(tag[i]);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08ux", unsigned(sum));
      return buf;
    }
    case NewAreaMode::kHpfs:
      return replaced(tag, false);
    case NewAreaMode::kFat:
    default:
      return replaced(tag.substr(0, kFatNameLength), true);
  }
}

}  // namespace qv
