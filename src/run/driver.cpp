#include "run/driver.h"

#include <cstdint>
#include <string>
#include <vector>

#include "area/areaclose.h"
#include "config/areasfile.h"
#include "config/reader.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "outbound/send.h"
#include "support/textcase.h"

namespace qv {

namespace {

constexpr const char* kLogName = "QUORVEL.LOG";
constexpr const char* kLinkWarning = "Linken der Messages ist nicht explizit nötig.";

// What the driver keeps for one run.
struct Run {
  int argc = 0;
  char** argv = nullptr;
  // False once a TOSS has run: the reply linker then treats only the areas
  // that received mail.
  bool linkAll = true;
  // Everything the configuration files say, for the whole run.
  SystemConfig cfg;
};

// Command words are compared whole, ignoring the case of A-Z only.
bool sameWord(const char* a, const char* b) { return equalsNoCase(a, b); }

void printUsage() {
  consolePrintf("\n");
  consolePrintf("Quorvel 1.0\n");
  consolePrintf("\n");
  consolePrintf("Syntax: QUORVEL <SCAN|TOSS|LINK|PACK|ROUTE|SEND> [options]\n");
  consolePrintf("\n");
}

// --- start-up and shutdown --------------------------------------------------

// The file named by QUORVEL (or QUORVEL.CFG), then the AreasCfg file. Its
// messages go to the console: the log is not open yet. The log level it
// sets governs every line of the run.
void readConfiguration(Run& run) { loadConfiguration(run.cfg); }

// The library completes addresses a base does not store with the main zone.
void startMessageBases(Run& run) { startup(run.cfg.iMainAddress.iZone); }

void stopMessageBases() { shutdown(); }

void startUp(Run& run) {
  readConfiguration(run);
  openLog(kLogName);
  logMessage(0, "Quorvel started.");
  startMessageBases(run);
}

// Rewritten only when the main file gave a valid main address; otherwise
// the sysop's areas would be lost. A failure is in the log already, and the
// run ends all the same.
void saveAreas(Run& run) { static_cast<void>(rewriteAreasFile(run.cfg)); }

// Echo areas, net areas, the dupe area, the bad area, in that order.
void closeAreas(Run& run) { closeAllAreas(run.cfg); }

void shutDown(Run& run) {
  saveAreas(run);
  closeAreas(run);
  logMessage(0, "Quorvel ended.");
  closeLog();
  stopMessageBases();
  flushConsole();
}

// --- the commands ---------------------------------------------------------
// Each gets the run and the position of its word; false ends the command loop.

bool doUnpack(Run&, int) {
  // TODO(toss): unpackInbound of the secure inbound.
  return true;
}

bool doToss(Run& run, int) {
  // TODO(toss): unpack the secure inbound, then tossDirectory on ".", the
  // secure inbound and the inbound, skipping one that is not configured.
  run.linkAll = false;
  return true;
}

bool doAfix(Run&, int) {
  // TODO(scan): area-manager pick-up of every net area, closing each.
  return true;
}

bool doScan(Run& run, int at) {
  // TODO(scan): export every echo area, closing each.
  return doAfix(run, at);
}

bool doRoute(Run&, int) {
  // TODO(scan): route every net area, closing each.
  return true;
}

bool doPack(Run&, int) {
  // TODO(outbound): packOutbound.
  return true;
}

bool doLink(Run& run, int) {
  warnLinkNotNeeded(run.cfg.iLinkOnTheFly != 0, run.linkAll);
  // TODO(scan): for every echo area "Linking area: %s" on the console, the
  // reply linker with run.linkAll, then close the area.
  return true;
}

// SEND file address [flavour]. Without file and address it prints its usage
// and the loop goes on with the word after "send"; a complete SEND is the
// last command of the run.
bool doSend(Run& run, int at) {
  std::vector<std::string> words(run.argv + at + 1, run.argv + run.argc);
  return !runSend(run.cfg, words);
}

struct Command {
  const char* word;
  bool (*run)(Run&, int);
};

const Command kCommands[] = {
    {"unpack", doUnpack}, {"toss", doToss}, {"scan", doScan}, {"AFIX", doAfix},
    {"route", doRoute},   {"pack", doPack}, {"link", doLink}, {"send", doSend},
};

void refreshOutboundPackets(Run&) {
  // TODO(outbound): reload the packets under construction from the work
  // directory; before every word, also one that is no command.
}

void commandLoop(Run& run) {
  for (int at = 1; at < run.argc; ++at) {
    refreshOutboundPackets(run);
    const char* word = run.argv[at];
    const Command* found = nullptr;
    for (const Command& c : kCommands) {
      if (sameWord(word, c.word)) {
        found = &c;
        break;
      }
    }
    bool goOn = true;
    if (found)
      goOn = found->run(run, at);
    else
      consolePrintf("Unknown command '%s' skipped.\n", word);
    flushLog();
    flushConsole();
    if (!goOn) break;
  }
}

}  // namespace

bool warnLinkNotNeeded(bool linkOnTheFly, bool linkAll) {
  if (!linkOnTheFly || linkAll) return false;
  logMessage(1, "%s", kLinkWarning);
  consolePrintf("%s\n", kLinkWarning);
  return true;
}

int runQuorvel(int argc, char** argv) {
  Run run;
  run.argc = argc;
  run.argv = argv;
  startUp(run);
  if (argc < 2)
    printUsage();
  else
    commandLoop(run);
  shutDown(run);
  return 0;
}

}  // namespace qv
