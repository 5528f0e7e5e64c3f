#include "outbound/send.h"

#include <cstring>

#include "addr/netaddr.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "outbound/flowfile.h"
#include "platform/env.h"
#include "support/textcase.h"

namespace qv {

namespace {

// The longest full path a flow-file line of SEND may carry.
constexpr size_t kMaxFullPath = 1023;

void printSendUsage() { consolePrintf("\nQUORVEL SEND filename address [flo]\n\n"); }

// Only the flavours the mailer reads: anything else would lie in the
// outbound unsent.
bool isMailerFlavour(char c) { return c != '\0' && std::strchr("NOFCHDI", c) != nullptr; }

}  // namespace

bool runSend(const SystemConfig& cfg, const std::vector<std::string>& words) {
  if (words.size() < 2) {
    printSendUsage();
    return false;
  }
  std::string file = words[0];
  char prefix = ' ';
  if (!file.empty() && (file[0] == '#' || file[0] == '^')) {
    prefix = file[0];
    file.erase(0, 1);
  }
  char flavour = 'N';
  if (words.size() > 2) flavour = words[2].empty() ? '\0' : upperAscii(words[2][0]);

  // "240/95" is a node of the home zone, not of zone 0.
  NetAddr dest = cfg.iMainAddress;
  bool parsed = dest.parse(words[1]);
  std::string full = file.empty() ? std::string() : fullPath(file);

  // From here on the loop ends whatever happens, so that no word after SEND
  // is ever taken as a command. Every reason for a refusal is logged.
  bool refused = false;
  if (!parsed || !dest.isValid()) {
    logMessage(0, "Invalid address '%s'", printable(words[1]).c_str());
    refused = true;
  }
  if (!isMailerFlavour(flavour)) {
    logMessage(0, "Unknown flavour '%s'", printable(words[2]).c_str());
    refused = true;
  }
  if (full.size() > kMaxFullPath) {
    logMessage(0, "Path too long: '%s'", printable(full).c_str());
    refused = true;
  } else if (full.empty()) {
    logMessage(0, "Unable to attach '%s'", printable(words[0]).c_str());
    refused = true;
  }
  if (refused) {
    printSendUsage();
    return true;
  }
  // attachFile logs its own failures; whether the file exists is the
  // mailer's business when it calls.
  attachFile(cfg, dest, flavour, prefix, full);
  return true;
}

}  // namespace qv
