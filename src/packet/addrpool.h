// The addresses of one message's SEEN-BY set and PATH list. They come and go
// by the dozen with every message read into the same PackedMessage; the pool
// keeps the freed ones for the next message, so reading a packet allocates
// them only up to its largest message. The pool belongs to its message: an
// address it hands out goes back to it when the container holding the
// address destroys it, and every one must be gone before the pool is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "addr/netaddr.h"

namespace qv {

class AddrPool {
 public:
  AddrPool() = default;
  // Frees the kept blocks.
  ~AddrPool();
  AddrPool(const AddrPool&) = delete;
  AddrPool& operator=(const AddrPool&) = delete;

  // A new address from the pool, handed out as any other NetAddr: deleting
  // it (as a tree or list does) gives its block back to this pool.
  std::unique_ptr<NetAddr> make(uint16_t zone, uint16_t net, uint16_t node, uint16_t point);
  std::unique_ptr<NetAddr> make(const NetAddr& a) { return make(a.iZone, a.iNet, a.iNode, a.iPoint); }

  // Addresses handed out and not yet given back; blocks kept for reuse.
  size_t liveCount() const { return iLive; }
  size_t keptCount() const { return iKept; }

 private:
  class Pooled;
  // One address's memory: its pool in front, then the address, whose room
  // chains the kept blocks while it is free.
  struct Block;
  void* take();
  void give(Block* block);

  Block* iFree = nullptr;
  size_t iLive = 0;
  size_t iKept = 0;
};

}  // namespace qv
