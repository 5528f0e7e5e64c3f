// qvgen: makes inbound packets for trying a system out (the demo, tests,
// benchmarks): echomail for a list of areas, or netmail, with SEEN-BY and
// PATH lines, MSGIDs and replies, written by the system's own packet writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "addr/filenames.h"
#include "msgbase/msgheader.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"
#include "platform/env.h"

namespace qv {
namespace {

// The defaults in parentheses are set elsewhere: the numbers in Options, the origin for --seen-by
// and --path at the end of parseOptions(). Change both places together.
const char kUsage[] =
    "usage: qvgen [options] DIR\n"
    "  --from ADDR       origin of the packets and their messages (required)\n"
    "  --to ADDR         destination of the packets (required)\n"
    "  --password PW     packet password\n"
    "  --packets N       packets to write (1)\n"
    "  --messages N      messages in each packet (1)\n"
    "  --areas A,B,...   echo areas, taken in turn; without it the messages are netmail\n"
    "  --body BYTES      length of each message text (200)\n"
    "  --seen-by A,B,... SEEN-BY addresses of each echomail message (the origin)\n"
    "  --path A,B,...    PATH addresses of each echomail message (the origin)\n"
    "  --replies         every second message of an area replies to the one before it\n"
    "  --first HEX       name of the first packet (HEX.pkt); the next ones count up (1)\n"
    "  --seed N          varies the texts and MSGIDs (0)\n";

// What the command line asks for. An empty areas list is what makes writePacket() produce netmail;
// there is no separate switch for it.
struct Options {
  NetAddr from, to;
  std::string password;
  unsigned long packets = 1, messages = 1, body = 200, first = 1, seed = 0;
  std::vector<std::string> areas;
  std::vector<NetAddr> seenBy, path;
  bool replies = false;
  std::string dir;
};

// Splits at commas and drops empty items, so "A,,B" gives A and B, and an empty string gives an
// empty list.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  // When the last item is taken, at becomes size + 1, which ends the loop. For "a,b" it goes 0, 2,
  // 4.
  while (at <= s.size()) {
    size_t end = s.find(',', at);
    if (end == std::string::npos) end = s.size();
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Each address starts as a copy of ref, so whatever parse() does not set keeps the value from ref.
// The first bad word ends it, with the earlier addresses already in out.
bool parseAddresses(const std::string& list, const NetAddr& ref, std::vector<NetAddr>* out) {
  for (const std::string& word : splitList(list)) {
    NetAddr a = ref;
    if (!a.parse(word)) return false;
    out->push_back(a);
  }
  return true;
}

bool parseNumber(const char* text, unsigned long* out, int base = 10) {
  char* end = nullptr;
  *out = std::strtoul(text, &end, base);
  // At least one digit must be read and nothing may follow the number: "12x" and "" are both
  // refused.
  return end != text && *end == '\0';
}

bool parseOptions(int argc, char** argv, Options* o) {
  std::string seenBy, path;
  bool haveFrom = false, haveTo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i onto the option's value, so that the loop does not take the value for an argument of
    // its own. False when the option is the last word.
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    bool ok = true;
    // In this chain "(assignment, true)" lets a plain assignment stand as a condition after
    // value(), which must succeed before v is used.
    if (a == "--from") ok = value(&v) && (haveFrom = o->from.parse(v));
    else if (a == "--to") ok = value(&v) && (haveTo = o->to.parse(v));
    else if (a == "--password") ok = value(&v) && (o->password = v, true);
    else if (a == "--packets") ok = value(&v) && parseNumber(v, &o->packets);
    else if (a == "--messages") ok = value(&v) && parseNumber(v, &o->messages);
    else if (a == "--body") ok = value(&v) && parseNumber(v, &o->body);
    else if (a == "--first") ok = value(&v) && parseNumber(v, &o->first, 16);
    else if (a == "--seed") ok = value(&v) && parseNumber(v, &o->seed);
    else if (a == "--areas") ok = value(&v) && (o->areas = splitList(v), true);
    else if (a == "--seen-by") ok = value(&v) && (seenBy = v, true);
    else if (a == "--path") ok = value(&v) && (path = v, true);
    else if (a == "--replies") o->replies = true;
    else if (!a.empty() && a[0] != '-' && o->dir.empty()) o->dir = a;
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "qvgen: bad argument '%s'\n", a.c_str());
      return false;
    }
  }
  // No message of its own here: main() prints the usage text after every false.
  if (!haveFrom || !haveTo || o->dir.empty()) return false;
  // Parsed only after the loop because the origin serves as the reference, and --from may come
  // after these options.
  if (!parseAddresses(seenBy, o->from, &o->seenBy) || !parseAddresses(path, o->from, &o->path)) {
    std::fprintf(stderr, "qvgen: bad address in --seen-by or --path\n");
    return false;
  }
  if (o->seenBy.empty()) o->seenBy.push_back(o->from);
  if (o->path.empty()) o->path.push_back(o->from);
  return true;
}

// Lines of made-up words, about n bytes, each line ending with a CR.
std::string makeText(unsigned long n, unsigned long serial) {
  static const char* const kWords[] = {"tosser", "packet", "echo",   "node",  "point", "mail",   "area",
                                       "origin", "link",   "squish", "zone",  "net",   "bundle", "reply",
                                       "sysop",  "poll",   "hub",    "path",  "seen",  "by"};
  std::string out, line;
  // The serial is the only source of variation, so the same serial and length give the same text
  // on every run. The arithmetic wraps, which unsigned types allow.
  uint64_t x = serial * 2654435761u + 12345;
  // Stops at the first word that reaches n, so with the final CR the text is at most seven bytes
  // over. For n = 0 it is empty.
  while (out.size() + line.size() < n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the high bits, because the low bits of such a generator repeat in short cycles.
    const char* w = kWords[(x >> 33) % (sizeof kWords / sizeof kWords[0])];
    if (!line.empty()) line += ' ';
    line += w;
    // A line of up to 68 characters can still take a space and a six-letter word, so lines end at
    // 75 characters at most, before the CR.
    if (line.size() > 68) {
      out += line + '\r';
      line.clear();
    }
  }
  if (!line.empty()) out += line + '\r';
  return out;
}

// Writes packet number index, counted from 0, and reports its own errors. Any false makes main()
// stop.
bool writePacket(const Options& o, unsigned long index) {
  const std::string name = barePacketName(o.first + index);
  const std::string path = joinPath(o.dir, name);
  Env& env = Env::get();
  // An existing file is refused, not overwritten, so a run into a used directory needs another
  // --first.
  if (env.exists(path)) {
    std::fprintf(stderr, "qvgen: %s exists already\n", path.c_str());
    return false;
  }
  PacketFile pkt;
  pkt.newHeader();
  pkt.setOrigin(o.from);
  pkt.setDestination(o.to);
  pkt.setPassword(o.password);
  if (!pkt.openForWriting(path)) {
    std::fprintf(stderr, "qvgen: cannot write %s\n", path.c_str());
    return false;
  }
  const std::string fromText = o.from.toString(), toText = o.to.toString();
  // One for netmail, so that the divisions by areas below work there too and replies treat all
  // netmail as a single area.
  const unsigned long areas = o.areas.empty() ? 1 : o.areas.size();
  for (unsigned long i = 0; i < o.messages; ++i) {
    const unsigned long number = index * o.messages + i;  // across all packets
    // Seeds lie a million serials apart, so runs of up to a million messages with neighbouring
    // seeds do not share serials. Seed 2, packet index 1, ten messages per packet and i = 3 give
    // number 13 and serial 2000014, which the MSGID shows as 001e848e.
    const unsigned long serial = o.seed * 1000000ul + number + 1;
    PackedMessage m;
    m.iHeader.setFrom(("Sender " + std::to_string(i % 7 + 1)).c_str());
    m.iHeader.setTo(o.areas.empty() ? "Sysop" : "All");
    m.iHeader.setSubject(("Message " + std::to_string(i + 1) + " of packet " + name).c_str());
    m.iHeader.iOrig = o.from.toRaw<RawAddr>();
    m.iHeader.iDest = o.to.toRaw<RawAddr>();
    char msgid[64];
    std::snprintf(msgid, sizeof msgid, "%s %08lx", fromText.c_str(), serial & 0xFFFFFFFFul);
    if (o.areas.empty()) {
      m.iHeader.iAttr = kAttrPrivate;
      char intl[80];
      // INTL names the destination first, then the origin, and has no room for points. Those
      // travel in TOPT and FMPT, which are left out when the point is 0.
      std::snprintf(intl, sizeof intl, "INTL %u:%u/%u %u:%u/%u", o.to.iZone, o.to.iNet, o.to.iNode, o.from.iZone,
                    o.from.iNet, o.from.iNode);
      m.addControlLine(intl);
      if (o.to.iPoint) m.addControlLine("TOPT " + std::to_string(o.to.iPoint));
      if (o.from.iPoint) m.addControlLine("FMPT " + std::to_string(o.from.iPoint));
    } else {
      // Uses number, not i, so the turn goes on across packets: with three areas and four messages
      // per packet, the second packet starts at the second area.
      m.iAreaTag = o.areas[number % areas];
    }
    m.addControlLine(std::string("MSGID: ") + msgid);
    // number / areas is the round through the areas, and messages in odd rounds are replies. The
    // message before it in the same area is exactly areas serials back: with two areas and seed 0,
    // number 3 (serial 4) replies to serial 2. An odd round is at least 1, so that serial exists.
    if (o.replies && (number / areas) % 2 == 1) {
      char reply[64];
      std::snprintf(reply, sizeof reply, "REPLY: %s %08lx", fromText.c_str(), (serial - areas) & 0xFFFFFFFFul);
      m.addControlLine(reply);
    }
    m.addControlLine("PID: qvgen");
    m.addAreaLine();
    m.iBody = makeText(o.body, serial);
    if (!o.areas.empty()) {
      // makeText() ends its text with a CR or returns nothing, so the tear line always starts a
      // line.
      m.iBody += "--- qvgen\r * Origin: A generated system (" + fromText + ")";
      for (const NetAddr& a : o.seenBy) m.addSeenBy(a);
      for (const NetAddr& a : o.path) m.addPath(a);
    }
    if (!writePackedMessage(pkt, m)) {
      std::fprintf(stderr, "qvgen: cannot write %s\n", path.c_str());
      return false;
    }
  }
  // Success is reported only after close() succeeds, so an error that shows up there still fails
  // the packet.
  if (!pkt.close()) {
    std::fprintf(stderr, "qvgen: cannot write %s\n", path.c_str());
    return false;
  }
  std::printf("%s: %lu messages from %s to %s\n", path.c_str(), o.messages, fromText.c_str(), toText.c_str());
  return true;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  qv::Options o;
  // Exit status 2 is for wrong arguments, 1 for a packet that could not be written.
  if (argc < 2 || !qv::parseOptions(argc, argv, &o)) {
    std::fputs(qv::kUsage, stderr);
    return 2;
  }
  // The first failure ends the run; packets finished before it stay in the directory.
  for (unsigned long p = 0; p < o.packets; ++p)
    if (!qv::writePacket(o, p)) return 1;
  return 0;
}
