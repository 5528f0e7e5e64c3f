#include "run/driver.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/areawrite.h"
#include "area/session.h"
#include "areamgr/areamgr.h"
#include "config/areasfile.h"
#include "config/reader.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "outbound/outbound.h"
#include "outbound/send.h"
#include "platform/env.h"
#include "run/runlock.h"
#include "scan/export.h"
#include "scan/link.h"
#include "scan/pickup.h"
#include "scan/route.h"
#include "support/textcase.h"
#include "toss/inbound.h"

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
  // What the commands hold open or held, the outbound among it, for the
  // whole run (after the configuration), and the writing of areas through it.
  std::unique_ptr<WriteSession> session;
  std::unique_ptr<AreaWriter> writer;
  // The inbound: unpacking and tossing.
  std::unique_ptr<Inbound> inbound;
  // Held unless every word is a SEND; without it only SEND is carried out,
  // and neither the work directory nor the areas file is touched.
  RunLock runLock;
  bool lockNeeded = true;
  Status lockStatus;
};

bool isSendWord(const char* word) { return equalsNoCase(word, "send"); }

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
void startMessageBases(Run& run) {
  startup(run.cfg.iMainAddress.iZone);
  // What the library repairs in a base another program left half written.
  setNoticeSink([](const std::string& line) { logMessage(0, "%s", line.c_str()); });
}

void stopMessageBases() {
  setNoticeSink(nullptr);
  shutdown();
}

// Right after the configuration, before any word.
void takeRunLock(Run& run) {
  run.lockNeeded = needsRunLock(std::vector<std::string>(run.argv + 1, run.argv + run.argc));
  const std::string lock = runLockPath(mainConfigPath());
  if (run.lockNeeded) run.lockStatus = run.runLock.take(lock);
  // The state files lie beside the lock.
  std::string dir;
  splitPath(lock, &dir, nullptr);
  run.cfg.iStateDir = dir;
}

// Without the lock only SEND is carried out: the lock could not even be
// tried (a directory the run may not write), or another run holds it.
void reportRunLock(Run& run) {
  if (!run.lockNeeded || run.runLock.held()) return;
  std::string text = run.lockStatus.code() == Status::Code::kBusy
                         ? std::string("Another run is active")
                         : run.lockStatus.message() + ", only SEND is carried out";
  logMessage(0, "%s", text.c_str());
  consolePrintf("%s\n", text.c_str());
}

// A configured directory that is not there makes its commands do nothing;
// a run started in the wrong directory says so once.
void reportMissingDirectories(const Run& run) {
  const struct {
    const char* what;
    const std::optional<std::string>& dir;
  } dirs[] = {
      {"Inbound", run.cfg.iInbound},
      {"Secure inbound", run.cfg.iSecInbound},
      {"Outbound", run.cfg.iOutbound},
  };
  Env& env = Env::get();
  for (const auto& d : dirs) {
    if (!d.dir || d.dir->empty() || env.isDirectory(*d.dir)) continue;
    logMessage(0, "%s '%s' does not exist", d.what, printable(*d.dir).c_str());
  }
}

void startUp(Run& run) {
  readConfiguration(run);
  takeRunLock(run);
  run.session = std::make_unique<WriteSession>(run.cfg);
  run.writer = std::make_unique<AreaWriter>(run.cfg, *run.session);
  run.inbound = std::make_unique<Inbound>(run.cfg, *run.writer);
  openLog(kLogName);
  logMessage(0, "Quorvel started.");
  reportRunLock(run);
  if (run.runLock.held()) reportMissingDirectories(run);
  startMessageBases(run);
}

// Rewritten only when the main file gave a valid main address; otherwise
// the sysop's areas would be lost. A failure is in the log already, and the
// run ends all the same.
void saveAreas(Run& run) { static_cast<void>(rewriteAreasFile(run.cfg)); }

// Echo areas, net areas, the dupe area, the bad area, in that order.
void closeAreas(Run& run) { run.session->close(); }

void shutDown(Run& run) {
  // A run without the lock, or one of SENDs only, may hold a stale copy of
  // what a running toss or area manager writes.
  if (run.runLock.held()) saveAreas(run);
  closeAreas(run);
  run.inbound.reset();
  run.writer.reset();
  run.session.reset();  // closes the packets still open
  logMessage(0, "Quorvel ended.");
  closeLog();
  stopMessageBases();
  flushConsole();
}

// --- the commands ---------------------------------------------------------
// Each gets the run and the position of its word; false ends the command loop.

bool doUnpack(Run& run, int) {
  run.inbound->unpackInbound();
  return true;
}

// Packets that unpacking put into the current directory are tossed first,
// in the same run; then the secure inbound, then the inbound.
bool doToss(Run& run, int) {
  Inbound& inbound = *run.inbound;
  static_cast<void>(inbound.takeTally());  // what an UNPACK before did is not this TOSS's
  inbound.unpackInbound();
  inbound.tossDirectory(std::string("."), InboundKind::kCurrent);
  inbound.tossDirectory(run.cfg.iSecInbound, InboundKind::kSecure);
  inbound.tossDirectory(run.cfg.iInbound, InboundKind::kNormal);
  closeAreas(run);
  run.linkAll = false;
  const TossTally t = inbound.takeTally();
  logMessage(1, "Toss: packets %u, echomail %u, netmail %u, dupes %u, bad %u, forwarded %u, set aside %u",
             t.iPackets, t.iEchomail, t.iNetmail, t.iDupes, t.iBad, t.iForwarded, t.iSetAside);
  return true;
}

// Every net area in tag order, each closed after its walk; NETMAIL, where
// the replies go, at the end.
bool doAfix(Run& run, int) {
  AreaManager manager(run.cfg, *run.writer);
  RequestPickUp pickUp(run.cfg, *run.session, manager);
  const Area* netmail = manager.netmailArea();
  for (AreaListIterator it(run.cfg.iNetAreas); it.valid(); it.next()) {
    pickUp.pickUpRequests(*it.current());
    if (it.current() != netmail) run.session->closeArea(*it.current());
  }
  if (netmail) run.session->closeArea(*netmail);
  // Said only when there were requests: most runs find none.
  const PickUpTally& t = pickUp.tally();
  if (t.iHandled + t.iWaiting != 0)
    logMessage(1, "AreaFix: requests %u, deleted %u, waiting %u", t.iHandled, t.iDeleted, t.iWaiting);
  return true;
}

// Every echo area in tag order, each closed after its walk; then the
// area-manager pick-up, as AFIX.
bool doScan(Run& run, int at) {
  uint32_t exported = 0, copies = 0, left = 0, locked = 0;
  for (AreaListIterator it(run.cfg.iEchoAreas); it.valid(); it.next()) {
    const Area& area = *it.current();
    const ExportTally t = exportArea(*run.session, area);
    exported += t.iExported;
    copies += t.iCopies;
    left += t.iLeft;
    locked += t.iSkippedLocked ? 1 : 0;
    run.session->closeArea(area);
  }
  logMessage(1, "Scan: exported %u, copies %u, left %u, locked %u", exported, copies, left, locked);
  // Its duplicate history goes with it, so that the next command reads
  // it anew and says its own failures.
  closeAreas(run);
  return doAfix(run, at);
}

// Every net area in tag order, each closed after its walk. A node found
// busy stays skipped for the rest of the command.
bool doRoute(Run& run, int) {
  NetmailRouter router(run.cfg, *run.session);
  for (AreaListIterator it(run.cfg.iNetAreas); it.valid(); it.next()) {
    router.routeArea(*it.current());
    run.session->closeArea(*it.current());
  }
  const RouteTally& t = router.tally();
  logMessage(1, "Route: routed %u, copies %u, files %u, left %u, locked %u", t.iRouted, t.iCopies, t.iAttaches,
             t.iLeft, t.iLocked);
  return true;
}

bool doPack(Run& run, int) {
  run.session->outbound().packOutbound();
  return true;
}

// Every echo area in tag order, each closed after its linking.
bool doLink(Run& run, int) {
  warnLinkNotNeeded(run.cfg.iLinkOnTheFly != 0, run.linkAll);
  for (AreaListIterator it(run.cfg.iEchoAreas); it.valid(); it.next()) {
    const Area& area = *it.current();
    consolePrintf("Linking area: %s\n", area.iTag.c_str());
    static_cast<void>(linkArea(run.cfg, *run.session, area, run.linkAll));
    run.session->closeArea(area);
  }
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

// Before every word, also one that is no command.
void refreshOutboundPackets(Run& run) { run.session->outbound().reloadPacketRegistry(); }

void commandLoop(Run& run) {
  for (int at = 1; at < run.argc; ++at) {
    const char* word = run.argv[at];
    // Without the lock, only SEND words are carried out.
    if (!run.runLock.held() && !isSendWord(word)) continue;
    if (run.runLock.held()) refreshOutboundPackets(run);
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
