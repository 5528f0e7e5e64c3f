// What holds writes in memory until a flush point: an outbound packet, the
// outbound, a message base. The write session writes out what each holds,
// then marks it written; one whose write failed, or one the session takes
// back, is cut back to its last mark.
#pragma once

#include "platform/status.h"

namespace qv {

class HeldWrites {
 public:
  // Hands what is held to the operating system. Not ok when it could not
  // be written: the holder then stands as it stood at its last mark.
  virtual Status writeHeld() = 0;
  // What is written becomes the last mark, the point a cut goes back to.
  virtual void markWritten() = 0;
  // Back to the last mark: what is held is dropped, and what was written
  // since is taken off again where the holder can.
  virtual void cutBack() = 0;

  // Both halves at once, for a holder written on its own.
  Status flush() {
    Status st = writeHeld();
    if (st) markWritten();
    return st;
  }

 protected:
  ~HeldWrites() = default;
};

}  // namespace qv
