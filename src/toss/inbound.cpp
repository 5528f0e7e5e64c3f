#include "toss/inbound.h"

#include <cstdio>
#include <vector>

#include "config/sysconfig.h"
#include "platform/env.h"
#include "log/log.h"

namespace qv {

namespace {

constexpr const char* kProbeName = "quorvel.probe";

// Whether files can be created and deleted in dir: a packet tossed there
// must be deletable afterwards.
bool canDeleteIn(const std::string& dir) {
  Env& env = Env::get();
  const std::string probe = joinPath(dir, kProbeName);
  env.remove(probe);  // left by a run that was killed here
  return env.createExclusive(probe).isOk() && env.remove(probe);
}

}  // namespace

bool renameAside(const std::string& path, std::string* target) {
  std::string dir, name;
  splitPath(path, &dir, &name);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string stem = path.substr(0, path.size() - (name.size() - dot - 1));
  Env& env = Env::get();
  for (int n = 0; n < 100; ++n) {
    char ext[4];
    std::snprintf(ext, sizeof ext, n == 0 ? "BAD" : n < 10 ? "BA%d" : "B%d", n);
    std::string to = stem + ext;
    if (env.exists(to)) continue;
    if (env.renameNoReplace(path, to)) {
      *target = to;
      return true;
    }
    if (!env.exists(to)) return false;  // failed for another reason than the name
  }
  return false;
}

Inbound::Inbound(SystemConfig& cfg, AreaWriter& writer) : iCfg(cfg), iWriter(writer), iTosser(cfg, writer) {}

void Inbound::setAside(const std::string& path) {
  std::string to;
  if (renameAside(path, &to))
    logMessage(0, "Paket %s renamed to %s.", path.c_str(), to.c_str());
  else
    logMessage(0, "Unable to rename '%s'.", path.c_str());
}

void Inbound::tossDirectory(const std::optional<std::string>& dir, InboundKind kind) {
  if (!dir) return;
  Env& env = Env::get();
  std::vector<std::string> packets;
  for (const DirEntry& e : env.listDir(*dir)) {
    if (!e.isFile) continue;  // links and special files are not ours to open
    if (wildcardMatch("*.PKT", e.name)) packets.push_back(e.name);
    // What a killed toss left while keeping the rest of a packet; the
    // packet itself is still there.
    else if (wildcardMatch("*.PKT.rest", e.name)) env.remove(joinPath(*dir, e.name));
  }
  if (packets.empty()) return;
  if (!canDeleteIn(*dir)) {
    logMessage(0, "Unable to toss the packets in '%s': its packets could not be deleted there.", dir->c_str());
    return;
  }
  for (const std::string& name : packets) {
    const std::string path = joinPath(*dir, name);
    env.sleepMs(iCfg.iPacketPause);
    PacketResult r = iTosser.tossPacket(path, kind);
    if (r == PacketResult::kLeft) continue;
    // Everything the packet gave is handed to the operating system before
    // the packet goes.
    Status st = iWriter.flush();
    if (!st) {
      logMessage(0, "Unable to write out what packet '%s' gave (%s); it stays for the next run.", path.c_str(),
                 st.message().c_str());
      if (!iTosser.restPacket().empty()) env.remove(iTosser.restPacket());
      continue;
    }
    if (r != PacketResult::kTossed) {
      setAside(path);
    } else if (!env.remove(path)) {
      logMessage(0, "Unable to delete '%s'.", path.c_str());
      setAside(path);
    }
  }
}

}  // namespace qv
