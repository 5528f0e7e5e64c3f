// The area manager, Quorbot: the requests links send by netmail to
// "areafix" (link, unlink, list), requests passed on to uplinks that offer
// an area not carried here, and the creation of new echo areas, for those
// requests and for the toss.
//
// A change of an area's links reaches the areas file before anything
// relies on it: a new area's line is written before its base takes a
// message or anyone is told it is linked, and the links a request changed
// before its reply is stored (and so before the request is marked).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "area/areawrite.h"
#include "config/areas.h"
#include "config/nodes.h"
#include "config/sysconfig.h"
#include "packet/pktmsg.h"
#include "platform/status.h"

namespace qv {

// What the robot signs its messages with.
inline constexpr char kRobotName[] = "Quorvel v0.02";
inline constexpr char kRobotPid[] = "PID: QUORVEL 0.02";
inline constexpr char kRobotTear[] = "\r--- Quorbot v0.02 (i386)\r";
inline constexpr char kReplySubject[] = "Quorbot response";
inline constexpr char kListSubject[] = "Quorbot List request";

// The answer to one request while its commands are carried out.
struct Reply {
  // One link added to or removed from an area, to be taken back when the
  // request cannot be answered.
  struct Change {
    Area* iArea = nullptr;
    NetAddr iAddress;
    bool iAdded = false;
  };

  PackedMessage iMessage;
  std::vector<Change> iChanges;
  // The first message of the request that could not be stored.
  Status iFailed;
};

// What an uplink's AvailList gave for a tag.
enum class Offer {
  kNone,       // the list does not name it (or cannot be read)
  kForwarded,  // the area is created and the request sent
  kFailed,     // named, but the area could not be made: the search ends
};

class AreaManager {
 public:
  AreaManager(SystemConfig& cfg, AreaWriter& writer);
  AreaManager(const AreaManager&) = delete;
  AreaManager& operator=(const AreaManager&) = delete;

  // Whether the areas file can be rewritten in this run; nothing of the
  // areas may change otherwise.
  bool canChangeAreas() const;
  // The net area that takes the robot's messages, or null.
  Area* netmailArea() const;

  // Carries out the commands of a request from link and stores the reply
  // (after the list it asked for) in NETMAIL. Ok once the reply is stored,
  // with every link it changed in the areas file; otherwise the reason, and
  // the links it changed are as before (an area it created stays, with its
  // uplink), so that the request can wait for the next run.
  Status processRequest(const Node& link, const PackedMessage& request);
  // One line of a request: "+tag", "-tag" or "%LIST"; appends its line to
  // the reply.
  void processCommand(const Node& link, std::string_view line, Reply& reply);
  // Appends the list line to the reply and stores the list of the areas
  // the link may use.
  void sendAreaList(const Node& link, Reply& reply);

  // Asks the first uplink (in address order, never the link itself, only
  // one with an area-manager password) whose AvailList names the tag: the
  // area is made, linked to both, and the uplink sent "+tag". An area
  // whose request could not be stored is taken back.
  bool forwardRequest(const Node& link, const std::string& tag, Reply& reply);
  Offer scanAvailList(const Node& uplink, const std::string& tag, const Node& link, Reply& reply);

  // Makes a new echo area for tag, linked to from, with its own address
  // aka: its empty base under NewAreaPath at a free name, then its line in
  // the areas file. Ok with the area in *created; Invalid when the area
  // may not be made (a tag no areas file could hold, NewAreaPath too
  // short, a path too long, an areas file that cannot be rewritten);
  // another code when making it failed. Every reason but the areas file's
  // is logged.
  Status createArea(const Node& from, const std::string& tag, const NetAddr& aka, Area** created);

  // A netmail from the robot to link, stored in NETMAIL.
  Status sendToLink(const Node& link, const std::string& toName, const std::string& subject,
                    const std::string& body);

 private:
  // A robot's message: the reply's addresses and names, the attributes
  // for link.
  PackedMessage robotMessage(const Node& link, const NetAddr& from, const NetAddr& to, const char* toName,
                             const char* subject) const;
  Status storeInNetmail(PackedMessage& msg);
  // A path under NewAreaPath that nothing lies at and no area names.
  bool freeAreaPath(const std::string& wanted, std::string* path) const;
  bool isAreaPath(const std::string& path) const;
  void takeBack(Reply& reply);
  // createArea in two steps: the area with its empty base, known in memory
  // only; then its line in the areas file (or, when that cannot be
  // written, the area and its base gone again).
  Status makeArea(const Node& from, const std::string& tag, const NetAddr& aka, Area** created);
  Status commitArea(Area* area);
  // An area of this run that no areas-file line names goes, base and all.
  void dropArea(Area* area);

  SystemConfig& iCfg;
  AreaWriter& iWriter;
};

}  // namespace qv
