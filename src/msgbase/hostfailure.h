// A step of the library that the host refused, with the host's reason.
#pragma once

#include <string>

#include "platform/status.h"

namespace qv {

// NoSpace when the disk or the quota is full, IoError for any other error;
// err is kept as the Status's sysError.
Status hostFailure(std::string message, int err);

}  // namespace qv
