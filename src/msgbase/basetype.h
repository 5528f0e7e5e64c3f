// The two kinds of message base on disk.
#pragma once

#include <cstdint>

namespace qv {

// The numbers are those of the area lines.
enum class BaseType : uint8_t { Msg = 1, Squish = 2 };

}  // namespace qv
