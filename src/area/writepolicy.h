// What a write session may hold before it writes out, and which failures
// may pass by themselves. Set here once and handed down: the libraries
// below (the message bases, the packet file) take their limits as
// parameters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/status.h"

namespace qv {

struct HoldLimits {
  // Inbound packets are deleted in groups: what they gave is written out at
  // a flush point once about this much of the inbound has been tossed (and
  // at the end of every directory, and where a toss stopped). A run killed
  // before it tosses them again.
  uint64_t iInboundBytes = uint64_t(1) << 20;
  // A message base writes the messages it holds on its own once about this
  // much waits.
  size_t iPerBase = size_t(1) << 20;
  // An outbound packet holds less than this before it writes.
  size_t iPerPacket = size_t(64) << 10;
};

// Whether a failed store or forward may succeed on a later run as it is (a
// busy base, a full disk, an I/O error), so the message is kept for it;
// otherwise it never will (a damaged base, one that cannot be created, a
// message the base refuses) and the message goes elsewhere.
bool mayPass(const Status& status);
// Whether a failure with this host error (an errno) may pass by itself: a
// full disk, too many open files, an I/O error, an interruption.
bool passingHostError(int error);

}  // namespace qv
