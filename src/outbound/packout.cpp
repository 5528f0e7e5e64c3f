// The PACK command: every finished packet of the work directory to the
// mailer, bare or in a bundle.
#include <set>
#include <string>
#include <vector>

#include "config/sysconfig.h"
#include "outbound/handover.h"
#include "outbound/outpkt.h"
#include "outbound/registry.h"
#include "log/log.h"

namespace qv {

namespace {

struct Job {
  std::string iFile;
  NetAddr iDestination;
  char iFlavour;
  PacketKind iKind;
};

bool contains(const std::vector<NetAddr>& list, const NetAddr& addr) {
  for (const NetAddr& a : list) {
    if (a.isEqual(addr)) return true;
  }
  return false;
}

}  // namespace

void Outbound::packOutbound() {
  if (!outboundUsable()) return;
  const HandOverPlace place = handOverPlace(iCfg);
  // The registry holds one file per key, and a split leaves several: the
  // rounds go on until no file is left that this PACK has not tried, and
  // each is tried once, so a packet that always fails is not tried for ever.
  std::set<std::string> tried;
  // The mailer holds a node's busy flag for its whole session: after one
  // wait in vain the node is left alone for the rest of this PACK.
  std::vector<NetAddr> busy;
  for (;;) {
    rebuildRegistry(&tried);
    std::vector<Job> jobs;
    for (PacketRegistryIterator it(*iRegistry); it.valid(); it.next()) {
      const OutboundPacket* p = it.current();
      jobs.push_back(Job{p->iFileName, p->iDestination, p->iFlavour, p->iKind});
    }
    if (jobs.empty()) break;
    for (const Job& job : jobs) {
      tried.insert(job.iFile);
      if (contains(busy, job.iDestination)) continue;
      const Node* link = findNode(iCfg.iLinks, job.iDestination);
      std::string keptAs;
      HandOver result;
      if (!link) {
        result = moveToOutbound(place, job.iDestination, job.iFile, job.iFlavour, '^', &keptAs);
      } else if (job.iKind == PacketKind::kBare) {
        consolePrintf("Leave Mail for %s\n", job.iDestination.toString().c_str());
        result = moveToOutbound(place, link->iAddress, job.iFile, job.iFlavour, '^', &keptAs);
      } else {
        consolePrintf("Packing for %s\n", job.iDestination.toString().c_str());
        result = packIntoBundle(place, link->iAddress, job.iFile, job.iFlavour, &keptAs);
      }
      if (!keptAs.empty()) tried.insert(keptAs);
      if (result == HandOver::Busy) {
        busy.push_back(job.iDestination);
        logMessage(0, "%s is busy, its mail waits for the next PACK", job.iDestination.toString().c_str());
      }
    }
  }
  reloadPacketRegistry();
}

}  // namespace qv
