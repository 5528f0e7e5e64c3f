// Message texts from the host's text files.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// A text file's lines as a message text: LF and CR LF become the CR that
// ends a line in a message, NUL bytes (which would end the text) are left
// out, and a text that does not end with a line end gets one.
std::string messageTextFromLines(std::string_view in);

}  // namespace qv
