// Arbitrary configuration files: the main file, its includes and the areas
// file, read as a run reads them, the areas file rewritten, and the whole
// read again, three runs in all. Reading never crashes or grows without
// bound, no rewrite loses an echo area, and a rewritten file is a fixed
// point: the next run reads back the same echo areas and writes the same
// file.
//
// Input: the main file "QUORVEL.CFG", then each further file after a line
// "@@name" (a relative name is under the current directory). A name ending
// in ".fifo" stands for a FIFO, one ending in ".dir" for a directory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/areasfile.h"
#include "config/reader.h"
#include "config/sysconfig.h"
#include "memenv.h"
#include "log/log.h"

using namespace qv;

namespace {

void splitInput(const std::string& in, fuzz::MemFsEnv& env) {
  std::string name = "QUORVEL.CFG";
  size_t at = 0;
  for (;;) {
    size_t mark = in.find("\n@@", at);
    std::string body = in.substr(at, mark == std::string::npos ? std::string::npos : mark + 1 - at);
    std::string k = fuzz::MemFsEnv::key(name);
    if (fuzz::MemFsEnv::kindOf(k) == FileKind::kRegular) env.iFiles[k] = body;
    if (mark == std::string::npos) break;
    size_t end = in.find('\n', mark + 3);
    name = in.substr(mark + 3, end == std::string::npos ? std::string::npos : end - mark - 3);
    if (name.empty()) name = "unnamed";
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

// The echo areas as text: tag, kind, path and every set, in list order.
std::string echoAreas(const SystemConfig& cfg) {
  std::string out;
  for (AreaListIterator it(cfg.iEchoAreas); it.valid(); it.next()) {
    const Area& a = *it.current();
    out += a.iTag + "|" + a.iPath + "|" + a.iAka.toString() + "|";
    for (const NetAddrTree* set : {&a.iLinks, &a.iReadOnlyLinks, &a.iPlusList, &a.iBangList}) {
      for (NetAddrTreeIterator s(*set); s.valid(); s.next()) out += s.current()->toString() + ",";
      out += "|";
    }
    out += "\n";
  }
  return out;
}

// One run: the configuration read, the areas file rewritten. A rewrite that
// is refused must leave the file as it was.
bool loadAndRewrite(fuzz::MemFsEnv& env, SystemConfig& cfg, std::string* areasName) {
  loadConfiguration(cfg);
  flushConsole();
  *areasName = fuzz::MemFsEnv::key(cfg.iAreasCfg);
  auto it = env.iFiles.find(*areasName);
  bool existed = it != env.iFiles.end();
  std::string before = existed ? it->second : std::string();
  if (rewriteAreasFile(cfg)) return true;
  it = env.iFiles.find(*areasName);
  if ((it != env.iFiles.end()) != existed || (existed && it->second != before)) std::abort();
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFsEnv* env = [] {
    auto* e = new fuzz::MemFsEnv;
    Env::set(e);
    setLogLevel(-1);
    // The reader's messages go to the console; they are not what is tested.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return e;
  }();
  env->iFiles.clear();
  env->iInodes.clear();
  env->iModes.clear();
  splitInput(std::string(reinterpret_cast<const char*>(data), size), *env);

  // The first rewrite drops what the writer does not write (comments,
  // settings), so it may change what the areas file's lines mean; it loses
  // no echo area. From then on the file is a fixed point. A rewrite that is
  // refused (the file now is also read as configuration, say) leaves the
  // file as it was.
  SystemConfig first;
  std::string areasName;
  if (!loadAndRewrite(*env, first, &areasName)) return 0;

  SystemConfig second;
  bool secondWritten = loadAndRewrite(*env, second, &areasName);
  for (AreaListIterator it(first.iEchoAreas); it.valid(); it.next()) {
    if (!findArea(second.iEchoAreas, it.current()->iTag)) std::abort();
  }
  if (!secondWritten) return 0;
  std::string written = env->iFiles[areasName];

  SystemConfig third;
  if (!loadAndRewrite(*env, third, &areasName)) return 0;
  if (echoAreas(third) != echoAreas(second)) std::abort();
  if (env->iFiles[areasName] != written) std::abort();
  return 0;
}
