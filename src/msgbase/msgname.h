// The names of message files in a *.MSG area: "N.msg", N a positive decimal
// number without leading zeros; other programs may write the extension in
// any case.
#pragma once

#include <cstdint>
#include <string>

namespace qv::msgdir {

// The number of a message name; *lowerCase (when given) tells whether the
// extension is ".msg" exactly. False for any other name.
bool parseMsgName(const std::string& name, uint32_t* number, bool* lowerCase);

// The name this library gives message number.
std::string canonicalName(uint32_t number);

}  // namespace qv::msgdir
