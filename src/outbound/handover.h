// Handing one finished packet of the work directory to the mailer: moved
// into the outbound as a bare packet, or put into a bundle of its own, and
// then listed in the node's flow file.
//
// No step loses a packet when the run is killed between two of them.
// Before the first change a note "<packet>.handover" in the work directory
// names what is about to appear in the outbound; it goes once the packet is
// listed or back. The next rebuild of the registry reads what notes are
// left (recoverHandOvers), under the node's busy flag: what the node's flow
// file lists already stays (a bundled packet still in the work directory
// goes), a packet moved out but not listed comes back, a bundle not listed
// goes (the packet is bundled again), and a packet renamed for bundling
// gets a free work name again. A packet may so be sent twice, never not at
// all.
#pragma once

#include <string>

#include "addr/filenames.h"
#include "addr/netaddr.h"

namespace qv {

struct SystemConfig;

// What became of one packet.
enum class HandOver {
  kDone,  // in the outbound and listed; nothing of it left in the work directory
  kKept,  // back in the work directory (its name may have changed), for the next PACK
  kBusy,  // kept, because the node's busy flag stayed taken
};

// Where the pieces lie, all as full paths.
struct HandOverPlace {
  const SystemConfig& iCfg;
  OutboundNames iNames;
  std::string iWorkDir;
};

// The configured outbound and its work directory as full paths, so that
// every line in a flow file is one. The outbound is not configured() when
// none is set.
HandOverPlace handOverPlace(const SystemConfig& cfg);

// Moves the packet into addr's outbound directory as "%08lx.pkt" (its own
// counter, or the next free one), never replacing a file, then lists it
// with prefix. Flavour 'O' or 'N' is the normal one. *keptAs gets the
// packet's work name when it stayed or came back.
HandOver moveToOutbound(const HandOverPlace& place, const NetAddr& addr, const std::string& packet, char flavour,
                        char prefix, std::string* keptAs);

// Puts the packet into a new bundle for link with the Defaultpacker's ADD
// command and lists the bundle with '^'. Every failure (no packer, no free
// name, the archiver, no bundle made, the attach) leaves the packet in the
// work directory and no bundle behind.
HandOver packIntoBundle(const HandOverPlace& place, const NetAddr& link, const std::string& packet, char flavour,
                        std::string* keptAs);

// Finishes what a killed PACK left: the notes, then packets renamed to
// "*.PKT" for bundling, which get a free ".OUT" name (their flavour is not
// known any more). True when a file changed.
bool recoverHandOvers(const HandOverPlace& place);

}  // namespace qv
