/*
 * Frees and counts the kept blocks by walking their chain.
 */
#include "packet/addrpool.h"

#include "support/qvassert.h"

namespace qv {

AddrPool::~AddrPool() {
  QV_ASSERT(iLive == 0, "addrpool");
  while (iFree != nullptr) {
    Block* b = iFree;
    // The link lies inside the block, so it is read before the delete.
    iFree = b->iNext;
    delete b;
  }
}

size_t AddrPool::keptCount() const {
  size_t n = 0;
  for (const Block* b = iFree; b != nullptr; b = b->iNext) ++n;
  return n;
}

}  // namespace qv
