// Arbitrary bytes as a packet: reading never crashes, never reads what the
// file does not hold, and every message read can be written and read again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "memenv.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemEnv* env = [] {
    auto* e = new fuzz::MemEnv;
    Env::set(e);
    setLogLevel(-1);
    return e;
  }();
  env->iFiles.clear();
  env->iFiles["mem:in.pkt"] = std::string(reinterpret_cast<const char*>(data), size);

  PacketFile in;
  if (!in.openForReading("mem:in.pkt")) return 0;
  PacketFile out;
  out.newHeader();
  if (!out.openForWriting("mem:out.pkt")) std::abort();
  PackedMessage m;
  int read = 0;
  ReadResult rc;
  // Quiet: over-long names print on the console.
  while ((rc = readPackedMessage(in, m)).iOutcome == ReadOutcome::kMessage) {
    ++read;
    m.getSeenByText();
    m.getPacketControlText();
    if (!writePackedMessage(out, m)) std::abort();
    if (in.lastMessageEnd() > size || rc.iOffset != in.lastMessageEnd()) std::abort();
  }
  // A stop says where and why, within what the file holds.
  if (rc.iOffset != in.lastMessageEnd() || rc.iOffset > size) std::abort();
  switch (rc.iStop) {
    case ReadStop::kTerminator:
    case ReadStop::kEndOfFile:
      if (rc.iOutcome != ReadOutcome::kEnd) std::abort();
      break;
    case ReadStop::kTypeWord:
      if (rc.iOutcome != ReadOutcome::kGarbled || rc.iTypeWord == 0 || rc.iTypeWord == 2) std::abort();
      break;
    case ReadStop::kCutShort:
      if (rc.iOutcome != ReadOutcome::kGarbled || rc.iFileEnd != size) std::abort();
      break;
    default:
      std::abort();
  }
  if (!out.close()) std::abort();

  PacketFile again;
  if (!again.openForReading("mem:out.pkt")) std::abort();
  int reread = 0;
  while ((rc = readPackedMessage(again, m)).iOutcome == ReadOutcome::kMessage) ++reread;
  // What we write is always a whole, well-formed packet.
  if (rc.iStop != ReadStop::kTerminator || reread != read) std::abort();
  return 0;
}
