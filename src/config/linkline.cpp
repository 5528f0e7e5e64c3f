/*
 * Applies the switches of a Node line one by one to a link that earlier lines may have filled
 * already. A bad word gives a message and is skipped while the rest still count, and fields no
 * switch names keep their values, apart from the packet-password check, which is set anew for the
 * line.
 */
#include "config/linkline.h"

#include "config/switches.h"
#include "config/words.h"

namespace qv {

void readLinkLine(ConfigLine& line, Node& node, std::string_view rest) {
  SystemConfig& cfg = line.cfg();
  // Only an -insec on the link's latest Node line leaves the check off.
  node.iPacketPasswordCheck = true;
  std::string word;
  while (takeWord(rest, &word)) {
    Switch sw = lookupSwitch(word, false);
    const char* value = word.c_str() + switchLength(sw);
    switch (sw) {
      case Switch::kPassword:
        // The first password serves both uses; with "a" already set, a later "b" changes only the
        // area-manager password and gives a message.
        if (node.iPacketPassword.empty()) {
          node.setPacketPassword(value);
          node.setAreaFixPassword(value);
        } else {
          line.say("%s (Line %d): check passwords for node %s\n", line.file(), line.line(),
                   node.iAddress.toString().c_str());
          node.setAreaFixPassword(value);
        }
        break;
      case Switch::kAreaFixPassword: node.setAreaFixPassword(value); break;
      case Switch::kOwnAddress: {
        NetAddr addr;
        // Parsed into a fresh address, so a bad value leaves iOwnAddress unchanged.
        if (!addr.parse(value)) {
          line.say("%s (Line %d): Invalid address: '%s'\n", line.file(), line.line(), word.c_str());
        } else if (!cfg.isSystemAddress(addr)) {
          line.say("%s (Line %d): Not a system address: '%s'\n", line.file(), line.line(), word.c_str());
        } else {
          node.iOwnAddress = addr;
        }
        break;
      }
      case Switch::kLevel: node.iLevel = readNumber16(value); break;
      case Switch::kGroup: node.setGroups(value); break;
      case Switch::kCreate: node.iMayCreateAreas = true; break;
      case Switch::kInsecure: node.iPacketPasswordCheck = false; break;
      case Switch::kKeepResponses: node.iKeepResponses = true; break;
      case Switch::kDeleteRequests: node.iDeleteRequests = true; break;
      // Also takes switches meant for other lines, such as kHpfs.
      default:
        line.say("%s (Line %d): Invalid switch: '%s'\n", line.file(), line.line(), word.c_str());
        break;
    }
  }
}

}  // namespace qv
