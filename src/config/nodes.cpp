/*
 * Orders links by address, cuts their texts to the limits and works out what a link may do with an
 * area.
 */
#include "config/nodes.h"

#include "config/areas.h"
#include "support/qvassert.h"

namespace qv {

Node::Node(const NetAddr& address) : IdObject(kIdNode), iAddress(address) {}

bool Node::isEqual(const IdObject& obj) const {
  // Checked before the cast, which would itself accept an object of another kind.
  QV_ASSERT(iId == obj.get_id(), "nodes");
  return iAddress.isEqual(static_cast<const Node&>(obj).iAddress);
}

bool Node::isGreater(const IdObject& obj) const {
  QV_ASSERT(iId == obj.get_id(), "nodes");
  return iAddress.isGreater(static_cast<const Node&>(obj).iAddress);
}

void Node::setAreaFixPassword(const std::string& text) { iAreaFixPassword = text.substr(0, kMaxPassword); }

void Node::setPacketPassword(const std::string& text) { iPacketPassword = text.substr(0, kMaxPassword); }

void Node::setGroups(const std::string& text) { iGroups = text.substr(0, kMaxGroups); }

bool Node::setAvailList(const std::string& path) {
  // Refused rather than cut: a shortened path would name a different file.
  if (path.size() > kMaxAvailList) return false;
  iAvailList = path;
  return true;
}

int Node::areaAccess(const Area* area) const {
  if (!area) return 0;
  // A group letter is stored upper-cased; the groups text keeps its case,
  // so lower-case groups never match. No group is open to everyone.
  if (area->iGroup != 0 && iGroups.find(area->iGroup) == std::string::npos) return 0;
  // The two bits are independent: level 10 against read level 5 and write level 20 gives
  // kAccessRead alone.
  int access = 0;
  if (iLevel >= area->iReadLevel) access |= kAccessRead;
  if (iLevel >= area->iWriteLevel) access |= kAccessWrite;
  return access;
}

Node* findNode(const NodeList& links, const NetAddr& addr) {
  Node key(addr);
  return links.find(key);
}

Node& findOrCreateNode(NodeList& links, const NetAddr& addr, bool* created) {
  Node* node = findNode(links, addr);
  if (created) *created = node == nullptr;
  if (node) return *node;
  auto fresh = std::make_unique<Node>(addr);
  // The pointer is taken before ownership moves to the list; as findNode found no equal address,
  // insert keeps the node and the returned reference stays good while it is listed.
  Node* raw = fresh.get();
  links.insert(std::move(fresh));
  return *raw;
}

}  // namespace qv
