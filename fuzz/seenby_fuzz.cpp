// Arbitrary message bodies through parseSeenByPath and the rebuilt text; the
// quick reading of list words against the whole parser.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "packet/pktmsg.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PackedMessage m(1);
  m.iBody.assign(reinterpret_cast<const char*>(data), size);
  size_t before = m.iBody.size();
  m.parseSeenByPath();
  if (m.iBody.size() > before) std::abort();
  const std::string& text = m.getSeenByText();
  // The rebuilt text, after an Origin line, parses back to as many
  // two-part addresses as it lists.
  PackedMessage again(1);
  again.iBody = "x\r * Origin: o";
  if (text.empty() || text[0] != '\r') again.iBody += '\r';
  again.iBody += text;
  again.parseSeenByPath();
  if (again.seenBy().count() > m.seenBy().count() || again.pathList().count() != m.pathList().count()) std::abort();

  // Every word read from the list reads the same as the parser reads it
  // alone, against the same reference.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  NetAddr byWord(2, 240, 5, 1);
  while (!rest.empty()) {
    NetAddr whole = byWord;
    size_t length = 0;
    const bool parsed = byWord.parseWord(rest, &length);
    if (length == 0 || length > rest.size()) std::abort();
    std::string_view word = rest.substr(0, length);
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    if (word.find(' ') != std::string_view::npos) std::abort();
    const bool alone = !word.empty() && whole.parse(word);
    if (parsed != alone || !(byWord == whole)) std::abort();
    rest.remove_prefix(length);
  }
  return 0;
}
