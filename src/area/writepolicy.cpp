#include "area/writepolicy.h"

namespace qv {

bool mayPass(const Status& status) {
  switch (status.code()) {
    case Status::Code::Busy:
    case Status::Code::NoSpace:
    case Status::Code::IoError:
      return true;
    default:
      return false;
  }
}

}  // namespace qv
