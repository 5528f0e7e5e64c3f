/*
 * Builds an error Status from errno, telling lack of space apart from other failures.
 */
#include "msgbase/hostfailure.h"

#include <cerrno>
#include <utility>

namespace qv {

Status hostFailure(std::string message, int err) {
  Status::Code code = err == ENOSPC || err == EDQUOT ? Status::Code::kNoSpace : Status::Code::kIoError;
  return Status::error(code, std::move(message), err);
}

}  // namespace qv
