#include "outbound/flowfile.h"

#include "log/log.h"
#include "outbound/ownaddr.h"
#include "platform/env.h"
#include "support/textcase.h"

namespace qv {

namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A line break or NUL inside a flow-file line would let the name add lines
// of its own choosing (a forged '^' line makes the mailer delete any file).
bool fitsOneLine(const std::string& path) { return path.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// Appends line to the flow file; on a failed write the file is cut back to
// its old length, so that no half line is left for the next line to join.
bool appendLine(const std::string& flowName, const std::string& line) {
  std::unique_ptr<File> file = Env::get().open(flowName, OpenMode::kAppend);
  if (!file) return false;
  int64_t before = file->size();
  if (!file->write(line.data(), line.size())) {
    if (before >= 0) file->truncate(static_cast<uint64_t>(before));
    file->close();
    return false;
  }
  return file->close();
}

}  // namespace

BusyFlag::BusyFlag(const OutboundNames& names, const NetAddr& addr) {
  if (names.configured()) iName = names.busyFlagName(addr);
}

BusyFlag::BusyFlag(const SystemConfig& cfg, const NetAddr& addr) : BusyFlag(outboundNames(cfg), addr) {}

BusyFlag::~BusyFlag() {
  if (iHeld) unlock();
}

bool BusyFlag::lock() {
  if (iHeld) return true;
  if (iName.empty()) return false;
  Env& env = Env::get();
  // A flag left by a crashed program is never judged by its age: the sysop
  // removes it (the log names it).
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (env.createExclusive(iName).isOk()) {
      iHeld = true;
      return true;
    }
    env.sleepMs(kWaitMs);
  }
  return false;
}

bool BusyFlag::unlock() {
  if (!iHeld) return true;
  Env& env = Env::get();
  if (env.remove(iName) || !env.exists(iName)) {
    iHeld = false;
    return true;
  }
  return false;  // still there: open or locked elsewhere
}

std::string flowFileName(const OutboundNames& names, const NetAddr& addr, char flavour) {
  char letter = upperAscii(flavour);
  if (letter == 'O' || letter == 'N') letter = 'F';
  return names.flowFileBase(addr) + "." + lowerAscii(letter) + "lo";
}

int attachFile(const OutboundNames& names, const NetAddr& addr, char flavour, char prefix, const std::string& path) {
  return attachToFlowFile(names, addr, flavour, prefix, path) == AttachOutcome::Attached ? 1 : 0;
}

AttachOutcome attachToFlowFile(const OutboundNames& names, const NetAddr& addr, char flavour, char prefix,
                               const std::string& path) {
  if (path.empty()) return AttachOutcome::Attached;
  if (!names.configured()) {
    logMessage(0, "No outbound configured");
    return AttachOutcome::Failed;
  }
  std::string full = fitsOneLine(path) ? fullPath(path) : std::string();
  if (full.empty() || !isAsciiLetter(flavour)) {
    logMessage(0, "Unable to attach '%s'", printable(path).c_str());
    return AttachOutcome::Failed;
  }
  std::string flowName = flowFileName(names, addr, flavour);
  std::string line;
  if (prefix == '^' || prefix == '#') line += prefix;
  line += full;
  line += '\n';

  BusyFlag flag(names, addr);
  if (!flag.lock()) {
    logMessage(0, "Unable to lock %s (busy flag '%s')", addr.toString().c_str(), flag.name().c_str());
    return AttachOutcome::Busy;
  }
  AttachOutcome result = AttachOutcome::Attached;
  if (!appendLine(flowName, line)) {
    logMessage(0, "Unable to write file '%s'", flowName.c_str());
    result = AttachOutcome::Failed;
  }
  flag.unlock();
  return result;
}

int attachFile(const SystemConfig& cfg, const NetAddr& addr, char flavour, char prefix, const std::string& path) {
  return attachFile(outboundNames(cfg), addr, flavour, prefix, path);
}

}  // namespace qv
