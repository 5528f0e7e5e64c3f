// Arbitrary bytes as a packet: reading never crashes, never reads what the
// file does not hold, and every message read can be written and read again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "memenv.h"
#include "packet/pktfile.h"
#include "packet/pktmsg.h"
#include "run/log.h"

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
  int read = 0, rc;
  // Quiet: over-long names print on the console.
  while ((rc = readPackedMessage(in, m)) == 1) {
    ++read;
    getSeenByText(m);
    getPacketControlText(m);
    if (!writePackedMessage(out, m)) std::abort();
    if (in.lastMessageEnd() > size) std::abort();
  }
  if (rc != 0 && rc != -1) std::abort();
  if (!out.close()) std::abort();

  PacketFile again;
  if (!again.openForReading("mem:out.pkt")) std::abort();
  int reread = 0;
  while ((rc = readPackedMessage(again, m)) == 1) ++reread;
  // What we write is always a whole, well-formed packet.
  if (rc != 0 || reread != read) std::abort();
  return 0;
}
