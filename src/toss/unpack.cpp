#include "toss/unpack.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "addr/filenames.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "outbound/archiving.h"
#include "platform/env.h"
#include "platform/freename.h"

namespace qv {

namespace {

// A fresh, empty private directory; what a killed run left there goes.
bool freshWorkDir(const std::string& work) {
  Env& env = Env::get();
  if (env.exists(work) && !env.removeTree(work)) return false;
  return env.makePrivateDir(work);
}

// A bundle may unpack to this many times its size.
constexpr int64_t kUnpackedPerBundleByte = 10;

// Whether an extraction failed for want of room rather than for the
// bundle: the file system of the private directory, or the file-size limit
// the command inherited, has less than the bundle may unpack to, or the
// command was killed for reaching that limit.
bool outOfRoom(const Status& failed, const std::string& bundle, const std::string& work) {
  Env& env = Env::get();
  if (failed.code() == Status::Code::kNoSpace && failed.sysError() == EFBIG) return true;
  const int64_t size = env.fileSize(bundle);
  if (size <= 0) return false;
  const int64_t needed = size > INT64_MAX / kUnpackedPerBundleByte ? INT64_MAX : size * kUnpackedPerBundleByte;
  const int64_t room = env.freeSpace(work);
  if (room >= 0 && room < needed) return true;
  const int64_t limit = env.fileSizeLimit();
  return limit >= 0 && limit < needed;
}

}  // namespace

bool Unpacker::takePackets(const std::string& work, const std::string& into, int* moved) {
  Env& env = Env::get();
  bool ok = true;
  for (const DirEntry& e : env.listDir(work)) {
    // Only ordinary files count: a link could point anywhere.
    if (!e.isFile || !isPacketName(e.name)) continue;
    const std::string from = joinPath(work, e.name);
    // Its own name first; when that is taken, a counter from the clock.
    unsigned long counter = 0;
    auto names = [&](int n) {
      if (n == 0) return joinPath(into, e.name);
      if (n == 1) counter = static_cast<unsigned long>(env.now());
      return joinPath(into, barePacketName(counter + static_cast<unsigned long>(n - 1)));
    };
    FreeName got;
    if (renameToFreeName(from, names, &got))
      ++*moved;
    else
      ok = false;
  }
  return ok;
}

void Unpacker::unpackBundle(const std::string& path, const std::string& work, const std::string& into) {
  Env& env = Env::get();
  const ArchiverDef* archiver = findArchiverFor(iCfg, path);
  if (!archiver) return;
  consolePrintf("Extracting %s archive %s", archiver->iName.c_str(), path.c_str());
  Status st;
  if (!freshWorkDir(work)) {
    logMessage(0, "Unable to make the directory '%s'.", work.c_str());
    consolePrintf("\n");
    return;
  }
  // The command runs in the private directory: the bundle is named by its
  // full path, as one word that nothing in its name can break out of.
  std::string line;
  const std::string archive = fullPath(path);
  if (archive.empty() || !expandArchiverCommand(archiver->iExtract, archive, "", &line)) {
    st = Status::error(Status::Code::kInvalid, "the extract command for " + path + " is too long");
  } else {
    CommandLimits limits;
    limits.timeoutMs = iLimits.iTimeoutMs;
    limits.watchDir = work;
    limits.maxBytes = iLimits.iMaxBytes;
    st = env.runLimitedCommand(line, work, limits);
  }
  int moved = 0;
  bool allMoved = st.isOk() && takePackets(work, into, &moved);
  // Judged before the partly extracted files go and give their room back.
  const bool lackOfRoom = !st.isOk() && outOfRoom(st, path, work);
  if (!env.removeTree(work)) logMessage(0, "Unable to remove '%s'.", work.c_str());
  consolePrintf("\n");
  if (lackOfRoom) {
    // A full disk passes; the mail in the bundle is good.
    logMessage(0, "Bundle '%s' could not be unpacked for lack of room (%s); it stays for the next run.",
               path.c_str(), st.message().c_str());
    return;
  }
  if (st.isOk() && allMoved && moved == 0) {
    // Not mail, most likely (a file the mailer received beside the mail).
    if (iNoPacketSaid.insert(path).second) logMessage(0, "Bundle '%s' holds no packet, left in place.", path.c_str());
    return;
  }
  if (st.isOk() && allMoved) {
    if (env.remove(path)) return;
    logMessage(0, "Unable to delete '%s'.", path.c_str());
  } else if (!st.isOk()) {
    logMessage(1, "%s", st.message().c_str());
  }
  // Never extracted again silently: a failed bundle, or one whose packets
  // are out already, is set aside.
  std::string to;
  if (moveAside(path, inboundAsideName, &to)) {
    logMessage(0, "Unable to unpack '%s', renamed to '%s'.", path.c_str(), to.c_str());
    ++iSetAside;
  } else {
    logMessage(0, "Unable to rename '%s'.", path.c_str());
  }
}

void Unpacker::unpackInbound(const std::string& into) {
  consolePrintf("Unpacking\n");
  if (!iCfg.iSecInbound) return;
  Env& env = Env::get();
  const std::string& dir = *iCfg.iSecInbound;
  const std::string work = joinPath(into, kUnpackDir);
  for (int weekday = 0; weekday < 7; ++weekday) {
    consolePrintf("Searching %s\n", joinPath(dir, bundlePattern(weekday)).c_str());
    for (const DirEntry& e : env.listDir(dir)) {
      if (!isBundleName(e.name, weekday)) continue;
      if (!e.isFile) {
        // A link could point anywhere; a FIFO or device is no bundle.
        const std::string path = joinPath(dir, e.name);
        if (iNotRegularSaid.insert(path).second)
          logMessage(0, "'%s' is not a regular file, skipped", printable(path).c_str());
        continue;
      }
      env.sleepMs(1);
      unpackBundle(joinPath(dir, e.name), work, into);
    }
  }
  if (env.exists(work)) env.removeTree(work);
}

}  // namespace qv
