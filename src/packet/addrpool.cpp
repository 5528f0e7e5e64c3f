#include "packet/addrpool.h"

#include <cstddef>
#include <new>

#include "support/qvassert.h"

namespace qv {

struct AddrPool::Block {
  AddrPool* iOwner;
  union {
    Block* iNext;
    alignas(NetAddr) unsigned char iRoom[sizeof(NetAddr)];
  };
};

// An address whose memory comes from a pool and goes back to it. The pool is
// found in front of the address, outside it, so it is still there once the
// address is destroyed.
class AddrPool::Pooled final : public NetAddr {
 public:
  using NetAddr::NetAddr;

  static void* operator new(size_t n, AddrPool& pool) {
    QV_ASSERT(n == sizeof(NetAddr), "addrpool");
    return pool.take();
  }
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

AddrPool::~AddrPool() {
  QV_ASSERT(iLive == 0, "addrpool");
  while (iFree != nullptr) {
    Block* b = iFree;
    iFree = b->iNext;
    delete b;
  }
}

void* AddrPool::take() {
  Block* b;
  if (iFree != nullptr) {
    b = iFree;
    iFree = b->iNext;
    --iKept;
  } else {
    b = new Block;
  }
  b->iOwner = this;
  ++iLive;
  return b->iRoom;
}

void AddrPool::give(Block* b) {
  QV_ASSERT(b->iOwner == this && iLive > 0, "addrpool");
  --iLive;
  b->iNext = iFree;
  iFree = b;
  ++iKept;
}

std::unique_ptr<NetAddr> AddrPool::make(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  static_assert(sizeof(Pooled) == sizeof(NetAddr));
  return std::unique_ptr<NetAddr>(new (*this) Pooled(zone, net, node, point));
}

}  // namespace qv
