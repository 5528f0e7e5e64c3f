// The names of the attribute bits of a message header, as the tools show
// them.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// The name of the one attribute bit set in mask ("Private" for
// kAttrPrivate), or null for a bit that has no name.
const char* attributeName(uint32_t mask);

// The names of the bits set in attr in rising order, separated by spaces;
// the bits without a name follow as one hex number ("0x00040000"). "-" when
// no bit is set.
std::string attributeNames(uint32_t attr);

}  // namespace qv
