// Flow files, which tell the mailer what to send to a node, and the busy
// flag that keeps the mailer and this program out of a node's outbound
// files at the same time.
#pragma once

#include <cstdint>
#include <string>

#include "addr/filenames.h"
#include "addr/netaddr.h"

namespace qv {

struct SystemConfig;

// The busy flag of one node or point, taken by exclusive creation of its
// lower-case ".bsy" file (the name the mailer takes and honours). The flag
// holds the id of the process that made it in decimal and a line feed, as
// binkd writes its own.
//
// A flag left by a program that died would keep the node's mail back for
// ever, so one that is stale is removed (logged at level 0) and taken. A
// flag is stale only when it has not been touched for kFreshSeconds (a
// mailer refreshes its flags during a session, here or on another host
// sharing the outbound), and then when its id names no running process or
// it is older than the configured limit (BusyFlagLimit).
class BusyFlag {
 public:
  static constexpr int kAttempts = 10;
  static constexpr unsigned kWaitMs = 500;
  static constexpr long kFreshSeconds = 5 * 60;
  // BusyFlagLimit's default, in minutes; 0 judges a flag by its id alone.
  static constexpr uint32_t kDefaultLimitMinutes = 120;

  // Builds the flag's name, creating the zone and point directories on the
  // way. With no outbound configured there is no name and lock() fails.
  // limitMinutes: the age past which a flag is stale whatever its id says
  // (0: never).
  BusyFlag(const OutboundNames& names, const NetAddr& addr, uint32_t limitMinutes = kDefaultLimitMinutes);
  // The same in the configured outbound, with its limit.
  BusyFlag(const SystemConfig& cfg, const NetAddr& addr);
  // A flag still held is released once more; then it is left.
  ~BusyFlag();
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

  // Up to kAttempts exclusive creations, waiting kWaitMs after every failed
  // one (the last included), as long as the flag is another program's. A
  // flag that cannot be made for any other reason (the outbound is a file,
  // a directory has the name, the path is too long, access is denied)
  // fails at once, logged as "Unable to create busy flag '%s': %s". True
  // when this program now holds the flag.
  bool lock();
  // Why the last lock() could not make the flag (an errno, or
  // kNotRegularFile); 0 when it was only busy.
  int createError() const { return iCreateError; }
  // Deletes the flag. False (and still held) when it cannot be deleted for
  // lack of access; true when it is gone. A flag not held is never deleted.
  bool unlock();

  bool held() const { return iHeld; }
  const std::string& name() const { return iName; }

 private:
  // Removes the flag when it is stale; true when it was.
  bool removeIfStale();

  std::string iName;
  uint32_t iLimitMinutes;
  bool iHeld = false;
  int iCreateError = 0;
};

// Whether one of addr's flow files lists path (after any '^', '#' or '~'
// prefix). Read under the node's busy flag.
bool flowFilesList(const OutboundNames& names, const NetAddr& addr, const std::string& path);

// Under addr's busy flag, what a killed attach left in addr's flow files
// is taken away, so that the mailer never sends half a path: a new flow
// file still under its hidden name, and a last line without its line end.
void tidyFlowFiles(const OutboundNames& names, const NetAddr& addr);

// What became of an attach: listed, refused because the node's busy flag
// stayed taken, or failed otherwise.
enum class AttachOutcome { kAttached, kBusy, kFailed };

// Appends one line to addr's flow file under its busy flag: the full path
// of path, after prefix '^' (the mailer deletes the file after sending) or
// '#' (it truncates it); any other prefix writes the bare path. A flow file
// not there yet is written whole under a hidden name and renamed into
// place, so that the mailer never meets half of its first line. kAttached
// when the line is written or path is empty; kBusy when the flag stayed
// another program's; kFailed when nothing was written for another reason:
// the outbound is not configured, the path holds a CR, LF or NUL or has no
// full path, the flag cannot be made, or the flow file cannot be written.
// Each failure is logged here.
AttachOutcome attachFile(const OutboundNames& names, const NetAddr& addr, char flavour, char prefix,
                         const std::string& path, uint32_t limitMinutes = BusyFlag::kDefaultLimitMinutes);
// The same for a caller that holds addr's busy flag already (one flag for
// all of a node's attaches): never kBusy.
AttachOutcome attachFileHeld(const OutboundNames& names, const NetAddr& addr, char flavour, char prefix,
                             const std::string& path);
// The same in the configured outbound.
AttachOutcome attachFile(const SystemConfig& cfg, const NetAddr& addr, char flavour, char prefix,
                         const std::string& path);

}  // namespace qv
