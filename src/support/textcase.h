// Comparisons of texts that ignore the case of the ASCII letters only, as
// command words, keywords, tags, archiver names and passwords are compared.
#pragma once

#include <string_view>

namespace qv {

// Upper case for the ASCII letters a-z only.
inline char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// Lower case for the ASCII letters A-Z only.
inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// <0, 0, >0 like strcmp, bytes compared as unsigned after folding.
int compareNoCase(std::string_view a, std::string_view b);
// Whole-text comparison.
bool equalsNoCase(std::string_view a, std::string_view b);
// Whether text begins with prefix.
bool startsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace qv
