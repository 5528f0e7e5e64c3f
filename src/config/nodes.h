// The links: one Node per system this one exchanges mail with directly,
// kept in the link list ordered by address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "addr/netaddr.h"
#include "support/bintree.h"
#include "support/idobject.h"

namespace qv {

class Area;

// Bits of Node::areaAccess.
constexpr int kAccessRead = 1;
constexpr int kAccessWrite = 2;

class Node : public IdObject {
 public:
  // Text limits; longer values are cut by the setters.
  static constexpr size_t kMaxPassword = 31;
  static constexpr size_t kMaxGroups = 31;
  static constexpr size_t kMaxAvailList = 255;

  // A link with the defaults: no passwords, own address 0:0/0.0 (not set),
  // level 0, no groups, the packet-password check on, route flavour 'F'.
  explicit Node(const NetAddr& address);

  // The order and equality of the address. Comparing with another kind is fatal.
  bool isEqual(const IdObject& obj) const override;
  bool isGreater(const IdObject& obj) const override;

  void setAreaFixPassword(const std::string& text);
  void setPacketPassword(const std::string& text);
  void setGroups(const std::string& text);
  // False (and nothing changed) when the path does not fit.
  bool setAvailList(const std::string& path);

  // Read bit (kAccessRead) when the level reaches the area's read level,
  // write bit when it reaches the write level; 0 when the area's group letter
  // is not among the groups (case matters) or there is no area.
  int areaAccess(const Area* area) const;

  NetAddr iAddress;
  std::string iAreaFixPassword;  // area-manager password, up to 31
  std::string iPacketPassword;   // up to 31
  NetAddr iOwnAddress;           // towards the link; zone 0: not set
  uint16_t iLevel = 0;
  std::string iGroups;     // up to 31, case kept
  std::string iAvailList;  // up to 255
  uint16_t iPacketSizeLimit = 0;   // kilobytes; nothing configures it
  uint16_t iArchiveSizeLimit = 0;  // kilobytes; nothing configures it
  bool iPacketPasswordCheck = true;
  bool iExtendedBundleNames = false;
  bool iMayCreateAreas = false;
  bool iKeepResponses = false;
  bool iDeleteRequests = false;
  char iRouteFlavour = 'F';
  NetAddrTree iRouteEntries;  // patterns of the Route lines
};

using NodeList = TypedBinTree<Node>;
using NodeListIterator = TypedBinTreeIterator<Node>;

// The link whose address equals addr in all four parts, or null.
Node* findNode(const NodeList& links, const NetAddr& addr);
// The link of addr; a new one with the defaults when there is none.
// *created (when given) tells which.
Node& findOrCreateNode(NodeList& links, const NetAddr& addr, bool* created = nullptr);

}  // namespace qv
