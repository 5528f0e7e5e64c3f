/*
 * Sorts failures into those that may pass and the rest, by status code or by errno; a value that
 * is not listed counts as lasting.
 */
#include "area/writepolicy.h"

#include <cerrno>

namespace qv {

bool mayPass(const Status& status) {
  switch (status.code()) {
    case Status::Code::kBusy:
    case Status::Code::kNoSpace:
    case Status::Code::kIoError:
      return true;
    default:
      return false;
  }
}

bool passingHostError(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case EIO:
    case EAGAIN:
    case EINTR:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace qv
