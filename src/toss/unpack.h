// Unpacking the secure inbound: the weekday bundles an archiver recognises
// extracted, each in a private directory of its own, so that nothing a
// bundle holds can replace a file of the system (its configuration,
// another packet); only the packets at the top of that directory come out,
// under names that are free.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace qv {

struct SystemConfig;

// What an extract command may take: its time, and the room its packets
// may fill in the private directory it runs in.
struct UnpackLimits {
  unsigned iTimeoutMs = 120 * 1000;
  uint64_t iMaxBytes = uint64_t(1) << 30;
};

// The private directory, under the one the packets go to, in which
// bundles are extracted.
constexpr const char* kUnpackDir = ".quorvel-unpack";

class Unpacker {
 public:
  explicit Unpacker(const SystemConfig& cfg) : iCfg(cfg) {}

  // Extracts the weekday bundles of the secure inbound and moves the
  // packets they held into the directory into. A bundle that gave packets
  // is deleted, one that failed is set aside, one without packets stays.
  void unpackInbound(const std::string& into);
  void setLimits(const UnpackLimits& limits) { iLimits = limits; }
  // The bundles set aside since the last call.
  uint32_t takeSetAside() { return std::exchange(iSetAside, 0u); }

 private:
  void unpackBundle(const std::string& path, const std::string& work, const std::string& into);
  // The packets at the top of work, moved into into under free names; false
  // when one could not be moved.
  bool takePackets(const std::string& work, const std::string& into, int* moved);

  const SystemConfig& iCfg;
  UnpackLimits iLimits;
  std::set<std::string> iNoPacketSaid;  // bundles said to hold no packet
  std::set<std::string> iNotRegularSaid;  // names said to be no regular file
  uint32_t iSetAside = 0;
};

}  // namespace qv
