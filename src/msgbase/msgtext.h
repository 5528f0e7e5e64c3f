// Message texts from the host's text files.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// A text file's lines as a message text: LF and CR LF become the CR that
// ends a line in a message, NUL bytes (which would end the text) are left
// out, and a text that does not end with a line end gets one.
std::string messageTextFromLines(std::string_view in);

// A stored text as it is read, in both kinds of base: every byte to its
// stored end with the NULs dropped. A FidoNet text never holds one; the
// other library writes one after each piece of a *.MSG text it writes in
// pieces, and a Squish frame whose declared text was never written in full
// holds zeros.
std::string storedText(std::string_view stored);

}  // namespace qv
