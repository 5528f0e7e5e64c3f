// The file names of a file-attach subject: the subject lists the files
// sent with a netmail, separated by spaces, each as its author wrote the
// path. What is stored in a net area and what travels names each file
// without its drive and directories.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The file name of one subject word: what follows its last '\', '/' or ':'
// (editors on DOS-style systems write backslashes, ours slashes).
std::string_view bareFileName(std::string_view word);

// The bare name of every word of subject, joined by single spaces; words
// that leave no name are dropped.
std::string bareAttachSubject(std::string_view subject);

}  // namespace qv
