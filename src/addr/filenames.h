// The names of the files the system makes and recognises, in one place: the
// packets of the work directory, bare packets and bundles, the outbound tree
// the mailer reads (zone and point directories, flow files, busy flags),
// the notes of a hand-over, the rest of a packet whose toss stopped, and the
// names a file is set aside under. The mailer and other tossers read these
// names, so every one stays as it is, case included: the outbound tree's
// fixed parts are lower case, as the mailer on this host reads them (it
// never looks into an upper-case ".PNT" directory).
#pragma once

#include <cstdint>
#include <string>

#include "addr/netaddr.h"

namespace qv {

// Packets.

// What a work-directory packet is for: put into a bundle for a link (the
// ".?UT" names) or handed over as a bare packet (".?KT").
enum class PacketKind : uint8_t { kBundled = 0, kBare = 1 };

// A packet of the work directory: the low 32 bits of counter as eight hex
// digits, a dot, the flavour letter and "UT" or "KT" ("6955b900.OUT").
std::string workPacketName(unsigned long counter, char flavour, PacketKind kind);
// Whether name is one of those ("*.?UT", "*.?KT", any case); the flavour
// (upper-cased letter after the last dot) and the kind.
bool parseWorkPacketName(const std::string& name, char* flavour, PacketKind* kind);
// A bare packet: the counter's eight hex digits and ".pkt" ("0000abcd.pkt").
std::string barePacketName(unsigned long counter);
// The counter's eight hex digits with another extension, as given
// ("0000abce.HKT").
std::string counterName(unsigned long counter, const std::string& extension);
// The counter a name starts with: its leading hex digits of either case, at
// most eight of them; 0 for none.
unsigned long nameCounter(const std::string& name);
// A packet to toss, or a work packet renamed for bundling: "*.PKT", any case.
bool isPacketName(const std::string& name);
// A work packet while it is put into a bundle: its extension replaced by
// "PKT".
std::string bundlingName(const std::string& packetPath);
// Shaped as this system names bare packets and bundles in the outbound:
// eight lower-case hex digits, a dot and three characters.
bool isMadeOutboundName(const std::string& name);

// What is kept of a packet whose toss stopped, while it is written:
// packetPath + ".rest". Whatever the name of the packet, one left behind is
// recognised as "*.PKT.rest", any case.
std::string restPacketName(const std::string& packetPath);
bool isRestPacketName(const std::string& name);

// The note of a hand-over, beside its packet in the work directory:
// packetPath + ".handover"; recognised in any case, and the packet it is of.
std::string handOverNoteName(const std::string& packetPath);
bool isHandOverNoteName(const std::string& name);
std::string notedPacket(const std::string& notePath);

// The rules files are set aside under, each giving the n-th name (from 0)
// to try for path, "" past its last.
// The inbound's: the extension replaced by "BAD", then "BA1" ... "BA9",
// "B10" ... "B99" ("00000003.BA1"); no name for a file without an extension.
std::string inboundAsideName(const std::string& path, int n);
// The work directory's: ".bad" added, then ".1.bad" ... ".99.bad"
// ("6955b900.OUT.1.bad").
std::string workAsideName(const std::string& path, int n);

// Bundles.

// The low 16 bits of net and node as "%04x%04x", a dot, the weekday's two
// letters in lower case and seq ("00f0005f.mo0"; weekday 0 = Sunday).
std::string bundleName(unsigned net, unsigned node, int weekday, char seq);
// The bundles of a weekday in the inbound, whatever their case and last
// character: "*.Mo?", as the search is shown.
std::string bundlePattern(int weekday);
bool isBundleName(const std::string& name, int weekday);

// The outbound tree.

class OutboundNames {
 public:
  // base: the configured outbound (trailing separators are dropped);
  // homeZone: the zone of the main address, whose directory is base itself.
  OutboundNames(const std::string& base, uint16_t homeZone);

  const std::string& base() const { return iBase; }
  uint16_t homeZone() const { return iHomeZone; }
  bool configured() const { return !iBase.empty(); }

  // Every builder creates the directory levels its name passes (the base,
  // the zone directory, the point directory) when they are missing. A
  // failure is not reported here: the file opened in it fails instead.

  // base for the home zone, else base + ".%03x" (more digits when needed).
  std::string zoneDirectory(uint16_t zone) const;
  // The zone directory; for a point the boss's "%04x%04x.pnt" inside it.
  std::string outboundDirectory(const NetAddr& addr) const;
  // zone directory + "%04x%04x"; for a point "%04x%04x.pnt/%08x".
  std::string flowFileBase(const NetAddr& addr) const;
  // The flow file for a flavour: flowFileBase + ".flo" for 'O', 'N' and
  // 'F', any other letter its own "?lo" in lower case ('C' ".clo", 'H'
  // ".hlo").
  std::string flowFileName(const NetAddr& addr, char flavour) const;
  // flowFileBase + ".bsy".
  std::string busyFlagName(const NetAddr& addr) const;

 private:
  std::string zoneDirectoryName(uint16_t zone) const;
  std::string pointDirectory(const NetAddr& addr) const;

  std::string iBase;
  uint16_t iHomeZone;
};

// The first bundle name for link and weekday that names nothing yet, in
// link's outbound directory (which is created on the way). Each attempt
// advances the sequence character; past '9' it goes back to '0' with the
// next node, past node 32767 to node 0 of the next net, past net 32767 to
// net 0. "" when the outbound is not configured or no name is free within
// kMaxBundleAttempts.
constexpr int kMaxBundleAttempts = 100000;
std::string freeBundleName(const OutboundNames& names, const NetAddr& link, int weekday);

}  // namespace qv
