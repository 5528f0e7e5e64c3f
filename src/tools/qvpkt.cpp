// qvpkt: shows what packets hold, for the sysop. For each packet its header
// and one line per message, then the count; a damaged packet gets a line
// saying where it breaks. Exit status 0 when every packet read cleanly, 1
// when one was damaged, 2 for wrong arguments or a file that cannot be read.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/attrnames.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"
#include "platform/env.h"

namespace qv {
namespace {

std::string field(const char* f, size_t n) { return std::string(f, strnlen(f, n)); }

// A message text as lines for the screen: 0x01 shows as "^A", each
// CR ends a line.
void printText(std::string_view text, const char* indent) {
  std::string line;
  auto flush = [&]() {
    std::printf("%s%s\n", indent, line.c_str());
    line.clear();
  };
  for (char c : text) {
    if (c == '\r') flush();
    else if (c == '\x01') line += "^A";
    else if (c != '\n') line += c;
  }
  if (!line.empty()) flush();
}

// 0 clean, 1 damaged, 2 not readable.
int showPacket(const std::string& path, bool verbose) {
  Env& env = Env::get();
  const int64_t size = env.isFile(path) ? env.fileSize(path) : -1;
  PacketFile pkt;
  if (size < 0 || !pkt.openForReading(path)) {
    // Only a file too short for a header is no packet; any other that
    // cannot be opened is not readable.
    if (size < 0 || static_cast<uint64_t>(size) >= kPacketHeaderSize) {
      std::fprintf(stderr, "qvpkt: cannot open %s\n", path.c_str());
      return 2;
    }
    std::printf("%s: not a packet\n", path.c_str());
    std::printf("Ends early at byte %lld: the file is shorter than a packet header (%zu bytes).\n",
                static_cast<long long>(size), kPacketHeaderSize);
    std::printf("0 messages\n");
    return 1;
  }
  const PacketHeader& h = pkt.header();
  std::printf("%s: packet from %s to %s\n", path.c_str(), pkt.origin().toString().c_str(),
              pkt.destination().toString().c_str());
  std::printf("  date %04u-%02u-%02u %02u:%02u:%02u, type %u, product 0x%04X version %u.%u, %s\n", h.iYear,
              h.iMonth + 1u, h.iDay, h.iHour, h.iMinute, h.iSecond, h.iVersion,
              static_cast<unsigned>(h.iProductLow | (h.iProductHigh << 8)), h.iRevMajor, h.iRevMinor,
              pkt.password().empty() ? "no password" : "password set");

  PackedMessage m;
  int count = 0;
  ReadResult rc;
  while ((rc = readPackedMessage(pkt, m)).iOutcome == ReadOutcome::kMessage) {
    ++count;
    std::string where;
    if (m.iAreaTag.empty()) {
      where = "netmail " + NetAddr::fromRaw(m.iHeader.iOrig).toString() + " -> " +
              NetAddr::fromRaw(m.iHeader.iDest).toString();
    } else {
      where = "AREA:" + m.iAreaTag;
    }
    std::printf("  %d: from \"%s\" to \"%s\", subject \"%s\", %s, attributes %s, text %zu bytes, %u SEEN-BY\n",
                count, field(m.iHeader.iFrom, kFromSize).c_str(), field(m.iHeader.iTo, kToSize).c_str(),
                field(m.iHeader.iSubject, kSubjectSize).c_str(), where.c_str(), attributeNames(m.iHeader.iAttr).c_str(),
                m.iBody.size(), m.seenBy().count());
    if (verbose) {
      // The text as it travels: control lines, body, SEEN-BY and PATH.
      printText(m.getPacketControlText() + m.iBody + m.getSeenByText(), "    ");
    }
  }
  if (rc.iOutcome != ReadOutcome::kGarbled) {
    std::printf("%d messages\n", count);
    return 0;
  }
  const unsigned long long at = rc.iOffset;
  if (rc.iStop == ReadStop::kTypeWord) {
    std::printf("Garbled at byte %llu, message %d: type word %u.\n", at, count + 1, rc.iTypeWord);
  } else if (rc.iStop == ReadStop::kTextTooLong) {
    std::printf("Garbled at byte %llu, message %d: its text is longer than %zu MB.\n", at, count + 1,
                PacketFile::kMaxText >> 20);
  } else {
    std::printf("Ends early at byte %llu, message %d: the file ends inside it (%llu bytes).\n", at, count + 1,
                static_cast<unsigned long long>(rc.iFileEnd));
  }
  std::printf("%d messages\n", count);
  return 1;
}

int usage() {
  std::fprintf(stderr, "usage: qvpkt [-v] FILE...\n");
  return 2;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  bool verbose = false;
  std::vector<std::string> files;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a == "-v") {
      verbose = true;
    } else if (options && a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "qvpkt: unknown option %s\n", a.c_str());
      return qv::usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return qv::usage();
  int status = 0;
  for (const std::string& f : files) {
    int r = qv::showPacket(f, verbose);
    if (r > status) status = r;
    std::fflush(stdout);
  }
  return status;
}
