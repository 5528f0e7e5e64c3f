// The two kinds of message base on disk.
#pragma once

#include <cstdint>

namespace qv {

// The numbers are those of the area lines.
enum class BaseType : uint8_t { kMsg = 1, kSquish = 2 };

}  // namespace qv
