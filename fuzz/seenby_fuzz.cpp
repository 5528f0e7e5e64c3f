// Arbitrary message bodies through parseSeenByPath and the rebuilt text.
#include <cstdint>
#include <cstdlib>
#include <string>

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
  return 0;
}
