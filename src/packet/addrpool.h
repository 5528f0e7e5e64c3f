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
  size_t keptCount() const;

 private:
  // One address's memory: its pool in front, then the address, whose room
  // chains the kept blocks while it is free.
  struct Block {
    AddrPool* iOwner;
    union {
      Block* iNext;
      alignas(NetAddr) unsigned char iRoom[sizeof(NetAddr)];
    };
  };

  // An address whose memory comes from a pool and goes back to it. The pool
  // is found in front of the address, outside it, so it is still there once
  // the address is destroyed.
  class Pooled final : public NetAddr {
   public:
    using NetAddr::NetAddr;
    static void* operator new(size_t, AddrPool& pool) { return pool.take(); }
    // Only called should the constructor fail, which it cannot.
    static void operator delete(void* p, AddrPool& pool) { pool.give(blockOf(p)); }
    static void operator delete(void* p) {
      if (p == nullptr) return;
      Block* b = blockOf(p);
      b->iOwner->give(b);
    }

   private:
    static Block* blockOf(void* p) {
      return reinterpret_cast<Block*>(static_cast<unsigned char*>(p) - offsetof(Block, iRoom));
    }
  };

  void* take() {
    Block* b = iFree;
    if (b != nullptr) {
      iFree = b->iNext;
    } else {
      b = new Block;
    }
    b->iOwner = this;
    ++iLive;
    return b->iRoom;
  }
  void give(Block* b) {
    --iLive;
    b->iNext = iFree;
    iFree = b;
  }

  Block* iFree = nullptr;
  size_t iLive = 0;
};

inline std::unique_ptr<NetAddr> AddrPool::make(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  static_assert(sizeof(Pooled) == sizeof(NetAddr));
  return std::unique_ptr<NetAddr>(new (*this) Pooled(zone, net, node, point));
}

}  // namespace qv
