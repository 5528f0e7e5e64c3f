// Netmail routing: the local netmail waiting in a net area is packed into a
// bare packet for the system it goes to next (the route table's link, or
// the destination itself), its attached files listed in that system's flow
// file, and the stored message marked Sent (or deleted, with KillSent).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "addr/netaddr.h"
#include "area/session.h"
#include "config/areas.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgheader.h"
#include "platform/env.h"

namespace qv {

struct SystemConfig;
class BusyFlag;
class OutboundNames;
class PackedMessage;
class RouteTable;

// What one ROUTE did, over all its areas.
struct RouteTally {
  uint32_t iRouted = 0;     // netmails sent on
  uint32_t iCopies = 0;     // copies written to the work directory
  uint32_t iAttaches = 0;   // files listed in flow files
  uint32_t iLocked = 0;     // areas skipped for their lock
  uint32_t iLeft = 0;       // netmails left for the next run
};

// The name of the note of an area's gathered deletions: the unique ids of
// the netmails that are marked Sent and wait to be deleted at the end of
// the walk, so that the next ROUTE deletes what a killed one left.
std::string deletionNoteFile(const Area& area);

// The routing of one ROUTE command. A node found busy stays skipped for
// the rest of the command.
class NetmailRouter {
 public:
  NetmailRouter(SystemConfig& cfg, WriteSession& session);
  ~NetmailRouter();
  NetmailRouter(const NetmailRouter&) = delete;
  NetmailRouter& operator=(const NetmailRouter&) = delete;

  // Every local netmail of a net area that waits to be sent. Other kinds of
  // area are left alone. The area stays open; the caller closes it.
  void routeArea(const Area& area);

  const RouteTally& tally() const { return iTally; }

 private:
  enum class Outcome { kRouted, kLeft, kFailed };

  // Writes the routed copy (and lists the files) of the open message.
  Outcome routeMessage(const Area& area, MsgHandle& h, uint32_t number, const MsgHeader& header);
  // Lists the message's files for target; false when the netmail must wait.
  bool attachFiles(const Area& area, uint32_t number, const MsgHeader& header, const NetAddr& target,
                   PackedMessage& msg);
  // The header with Sent written back, found again by its unique id.
  bool markSent(const Area& area, MsgArea& base, std::unique_ptr<MsgHandle> h, uint32_t number, uint32_t uid,
                const MsgHeader& header);
  // Holds node's busy flag, taken at its first attach and kept until the
  // area's walk ends. False when the node is busy (then logged, and the
  // node skipped for the rest of the command) or the flag cannot be made.
  bool holdFlag(const OutboundNames& names, const NetAddr& node);
  void releaseFlags();
  void noteDeletion(const Area& area, uint32_t uid);
  void deleteGathered(const Area& area, MsgArea& base, const std::string& note);
  const RouteTable& routeTable();
  // The subject as the log may show it: no area-manager password.
  std::string loggedSubject(const MsgHeader& header) const;

  SystemConfig& iCfg;
  WriteSession& iSession;
  RouteTally iTally;
  std::unique_ptr<RouteTable> iRoutes;
  struct AddrLess {
    bool operator()(const NetAddr& a, const NetAddr& b) const { return b.isGreater(a); }
  };
  std::set<NetAddr, AddrLess> iBusy;
  std::map<NetAddr, std::unique_ptr<BusyFlag>, AddrLess> iFlags;
  // The area being walked: the unique ids to delete at the end, those the
  // note already holds, and whether the note could be written.
  std::vector<uint32_t> iDeletions;
  std::set<uint32_t> iNoted;
  bool iNoteFailed = false;
  std::unique_ptr<File> iNote;
};

}  // namespace qv
