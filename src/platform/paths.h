// Paths: joining, splitting and folding them, the parts of a file name, and
// the wildcards names are matched with. Only fullPath asks the host (for the
// current directory); the rest is text.
#pragma once

#include <string>

namespace qv {

// Joins two path pieces with the host separator ("a" + "b" -> "a/b"; an
// empty piece gives the other; an absolute b is still appended).
std::string joinPath(const std::string& a, const std::string& b);
// Splits at the last separator: "/x/y.pkt" -> "/x", "y.pkt"; "y" -> "", "y".
void splitPath(const std::string& path, std::string* dir, std::string* name);
// Removes trailing separators, keeping a lone "/".
std::string trimTrailingSeparators(const std::string& path);
// Folds "." and ".." of an absolute path; no link is resolved.
std::string foldPath(const std::string& path);
// The current directory joined with a relative name, folded. "" on failure.
std::string fullPath(const std::string& name);
// '*' and '?' against name, without regard to ASCII case.
bool wildcardMatch(const std::string& pattern, const std::string& name);

// The file-name part of a path: "/x/y.pkt" -> "y.pkt".
std::string baseName(const std::string& path);
// What follows the last dot of the file name, "" when it has none:
// "/x.d/y.pkt" -> "pkt", "/x.d/y" -> "".
std::string extensionOf(const std::string& path);
// The path with what follows the last dot of its file name replaced by ext,
// or with "." and ext added when the name has no dot: ("/x/y.OUT", "PKT")
// -> "/x/y.PKT", ("/x.d/y", "PKT") -> "/x.d/y.PKT".
std::string withExtension(const std::string& path, const std::string& ext);

}  // namespace qv
