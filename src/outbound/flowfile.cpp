#include "outbound/flowfile.h"

#include <cerrno>
#include <utility>

#include "config/sysconfig.h"
#include "log/log.h"
#include "outbound/ownaddr.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace qv {

namespace {

// The flavours whose flow files are looked at for what they list.
constexpr char kFlavours[] = {'F', 'C', 'D', 'H', 'I'};

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A line break or NUL inside a flow-file line would let the name add lines
// of its own choosing (a forged '^' line makes the mailer delete any file).
bool fitsOneLine(const std::string& path) { return path.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

enum class Append { kDone, kNotRegular, kFailed };

// How far back from its end a flow file is read for a torn last line: more
// than a path can be.
constexpr uint64_t kTornLineLook = 8192;

// A new flow file is written under this hidden name beside its own and then
// renamed into place: the mailer reads neither dot names nor half-made
// files, so a line torn by a kill is never taken for a whole one.
std::string unfinishedName(const std::string& flowName) {
  std::string dir, name;
  splitPath(flowName, &dir, &name);
  return joinPath(dir, "." + name);
}

// A flow file that ends in the middle of a line (a kill tore its last
// write) has that line cut off: half a path may name another file, and the
// next line would join it. size is the file's length; the length it has
// afterwards is returned, and *ended says whether it now ends with a whole
// line (false when the torn line could not be cut, or is longer than the
// look-back).
uint64_t cutTornLine(File& file, const std::string& flowName, uint64_t size, bool* ended) {
  *ended = true;
  if (size == 0) return 0;
  const uint64_t from = size > kTornLineLook ? size - kTornLineLook : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  if (file.readAt(from, tail.data(), tail.size()) != long(tail.size()) || tail.back() == '\n') return size;
  const size_t lineEnd = tail.rfind('\n');
  if (lineEnd != std::string::npos || from == 0) {
    const uint64_t keep = lineEnd == std::string::npos ? 0 : from + lineEnd + 1;
    if (file.truncate(keep)) {
      logMessage(0, "A torn line at the end of '%s' cut off", flowName.c_str());
      return keep;
    }
  }
  *ended = false;
  return size;
}

// Writes a flow file whole under the hidden name and puts it in place:
// over the old one when replace is set (its mode kept), otherwise only
// where no flow file is yet. kFailed leaves nothing behind; *raced says
// that a flow file was made meanwhile by someone else, so that the line
// is to be added to it after all.
Append writeWholeFlowFile(const std::string& flowName, const std::string& text, bool replace, int mode,
                          bool* raced) {
  Env& env = Env::get();
  *raced = false;
  const std::string unfinished = unfinishedName(flowName);
  std::unique_ptr<File> file = env.open(unfinished, OpenMode::kExclusive, nullptr, OpenRule::kRegularNoLink);
  FileInfo info;
  if (!file && env.fileInfo(unfinished, &info, false)) {
    // Left by a killed run (the busy flag held now says nobody else is
    // here), or a link or another thing made in its place: never written
    // through, it goes.
    env.remove(unfinished);
    file = env.open(unfinished, OpenMode::kExclusive, nullptr, OpenRule::kRegularNoLink);
  }
  if (!file) return Append::kFailed;
  const bool written = file->write(text.data(), text.size());
  const bool closed = file->close();
  file.reset();
  if (written && closed && (mode < 0 || env.setFileMode(unfinished, mode))) {
    if (replace ? env.rename(unfinished, flowName) : env.renameNoReplace(unfinished, flowName)) return Append::kDone;
    *raced = !replace && env.exists(flowName);
  }
  env.remove(unfinished);
  return Append::kFailed;
}

// What a flow file holds, read whole; false when it cannot be read.
bool readFlowFile(const std::string& flowName, std::string* text, int* error) {
  std::unique_ptr<File> file = Env::get().open(flowName, OpenMode::kRead, error, OpenRule::kRegularNoLink);
  if (!file) return false;
  const int64_t size = file->size();
  if (size < 0) return false;
  text->assign(static_cast<size_t>(size), '\0');
  uint64_t at = 0;
  while (at < text->size()) {
    const long got = file->readAt(at, text->data() + at, text->size() - at);
    if (got <= 0) break;
    at += static_cast<uint64_t>(got);
  }
  text->resize(static_cast<size_t>(at));
  return true;
}

// Adds line to the flow file, which must be a regular file and no link:
// the outbound is shared with the mailer's user, and a run as root would
// otherwise write wherever a link points. The file is written anew beside
// its own and renamed over it, so that the mailer sees the old lines or
// all of them, never half a line that a kill tore (half a path may name
// another file, which a "^" line would have the mailer delete). A last
// line that another writer left torn is cut off. Under the node's busy
// flag the mailer neither reads nor rewrites the file meanwhile.
Append appendLine(const std::string& flowName, const std::string& line) {
  Env& env = Env::get();
  bool raced = false;
  FileInfo info;
  if (!env.fileInfo(flowName, &info, false)) {
    const Append made = writeWholeFlowFile(flowName, line, false, -1, &raced);
    if (!raced) return made;
  }
  int error = 0;
  std::string text;
  if (!readFlowFile(flowName, &text, &error))
    return error == ELOOP || error == EISDIR || error == kNotRegularFile ? Append::kNotRegular : Append::kFailed;
  if (!text.empty() && text.back() != '\n') {
    const size_t lineEnd = text.rfind('\n');
    text.resize(lineEnd == std::string::npos ? 0 : lineEnd + 1);
    logMessage(0, "A torn line at the end of '%s' cut off", flowName.c_str());
  }
  text += line;
  return writeWholeFlowFile(flowName, text, true, env.fileMode(flowName), &raced);
}

}  // namespace

BusyFlag::BusyFlag(const OutboundNames& names, const NetAddr& addr, uint32_t limitMinutes)
    : iLimitMinutes(limitMinutes) {
  if (names.configured()) iName = names.busyFlagName(addr);
}

BusyFlag::BusyFlag(const SystemConfig& cfg, const NetAddr& addr)
    : BusyFlag(outboundNames(cfg), addr, cfg.iBusyFlagLimit) {}

BusyFlag::~BusyFlag() {
  if (iHeld) unlock();
}

bool BusyFlag::lock() {
  if (iHeld) return true;
  if (iName.empty()) return false;
  iCreateError = 0;
  Env& env = Env::get();
  const std::string content = std::to_string(env.processId()) + "\n";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Status made = env.createExclusive(iName, content);
    if (made.isOk()) {
      iHeld = true;
      return true;
    }
    // Only another program's flag is worth waiting for; whatever else keeps
    // the flag from being made does not go away by waiting.
    int error = made.sysError();
    if (error == EEXIST || made.code() == Status::Code::kExists) {
      FileInfo info;
      if (!env.fileInfo(iName, &info, false) || info.kind == FileKind::kRegular) {
        if (removeIfStale()) continue;  // taken at once, without a wait
        env.sleepMs(kWaitMs);
        continue;
      }
      error = info.kind == FileKind::kDirectory ? EISDIR : kNotRegularFile;
    }
    iCreateError = error != 0 ? error : EIO;
    logMessage(0, "Unable to create busy flag '%s': %s", iName.c_str(), errorText(iCreateError).c_str());
    return false;
  }
  return false;
}

namespace {

// The process id a flag holds: decimal digits, then a line end or nothing.
// 0 when it holds none (an empty flag, another program's habit).
long flagProcess(const std::string& name) {
  std::unique_ptr<File> f = Env::get().open(name, OpenMode::kRead, nullptr, OpenRule::kRegularNoLink);
  if (!f) return 0;
  char buf[32];
  long n = f->read(buf, sizeof buf);
  if (n <= 0) return 0;
  long pid = 0;
  long i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    if (pid > 100000000) return 0;
    pid = pid * 10 + (buf[i] - '0');
  }
  if (i == 0 || (i < n && buf[i] != '\n' && buf[i] != '\r')) return 0;
  return pid;
}

}  // namespace

bool BusyFlag::removeIfStale() {
  Env& env = Env::get();
  FileInfo info;
  if (!env.fileInfo(iName, &info, false) || info.kind != FileKind::kRegular) return false;
  const long age = static_cast<long>(env.now() - info.modified);
  if (age < kFreshSeconds) return false;
  const long pid = flagProcess(iName);
  const bool pastLimit = iLimitMinutes != 0 && age >= static_cast<long>(iLimitMinutes) * 60;
  const bool orphaned = pid > 0 && !env.processRuns(pid);
  if (!pastLimit && !orphaned) return false;
  // Another run may have judged the same flag and made a new one since:
  // only the file judged here goes.
  FileInfo again;
  if (!env.fileInfo(iName, &again, false) || !(again.id == info.id) || again.modified != info.modified) return false;
  if (!env.remove(iName)) return false;
  if (orphaned)
    logMessage(0, "Removed stale busy flag '%s' of process %ld, which no longer runs", iName.c_str(), pid);
  else
    logMessage(0, "Removed stale busy flag '%s', %ld minutes old", iName.c_str(), age / 60);
  return true;
}

bool flowFilesList(const OutboundNames& names, const NetAddr& addr, const std::string& path) {
  if (!names.configured()) return false;
  for (char flavour : kFlavours) {
    std::unique_ptr<File> f =
        Env::get().open(names.flowFileName(addr, flavour), OpenMode::kRead, nullptr, OpenRule::kRegularNoLink);
    if (!f) continue;
    std::string text;
    char buf[8192];
    long n;
    while ((n = f->read(buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && (line[0] == '^' || line[0] == '#' || line[0] == '~')) line.erase(0, 1);
      if (line == path) return true;
      start = end + 1;
    }
  }
  return false;
}

void tidyFlowFiles(const OutboundNames& names, const NetAddr& addr) {
  if (!names.configured()) return;
  Env& env = Env::get();
  for (char flavour : kFlavours) {
    const std::string flowName = names.flowFileName(addr, flavour);
    const std::string unfinished = unfinishedName(flowName);
    FileInfo info;
    if (env.fileInfo(unfinished, &info, false) && env.remove(unfinished))
      logMessage(1, "Unfinished flow file '%s' of an interrupted run removed", unfinished.c_str());
    std::unique_ptr<File> f = env.open(flowName, OpenMode::kReadWrite, nullptr, OpenRule::kRegularNoLink);
    if (!f) continue;
    const int64_t size = f->size();
    bool ended = true;
    if (size > 0) cutTornLine(*f, flowName, static_cast<uint64_t>(size), &ended);
    f->close();
  }
}

bool BusyFlag::unlock() {
  if (!iHeld) return true;
  Env& env = Env::get();
  if (env.remove(iName) || !env.exists(iName)) {
    iHeld = false;
    return true;
  }
  return false;  // still there: open or locked elsewhere
}

namespace {

// The flow-file line of an attach and the full path it lists, or empty
// (logged) when path cannot be listed.
std::string flowLine(const OutboundNames& names, char flavour, char prefix, const std::string& path,
                     std::string* listed) {
  if (!names.configured()) {
    logMessage(0, "No outbound configured");
    return std::string();
  }
  std::string full = fitsOneLine(path) ? fullPath(path) : std::string();
  if (full.empty() || !isAsciiLetter(flavour)) {
    logMessage(0, "Unable to attach '%s'", printable(path).c_str());
    return std::string();
  }
  std::string line;
  if (prefix == '^' || prefix == '#') line += prefix;
  line += full;
  line += '\n';
  *listed = std::move(full);
  return line;
}

AttachOutcome appendFlowLine(const std::string& flowName, const std::string& line, const std::string& full) {
  switch (appendLine(flowName, line)) {
    case Append::kDone: return AttachOutcome::kAttached;
    case Append::kNotRegular:
      logMessage(0, "Unable to attach '%s'", printable(full).c_str());
      logMessage(0, "'%s' is a link or not a regular file", flowName.c_str());
      return AttachOutcome::kFailed;
    case Append::kFailed: break;
  }
  logMessage(0, "Unable to write file '%s'", flowName.c_str());
  return AttachOutcome::kFailed;
}

}  // namespace

AttachOutcome attachFile(const OutboundNames& names, const NetAddr& addr, char flavour, char prefix,
                         const std::string& path, uint32_t limitMinutes) {
  if (path.empty()) return AttachOutcome::kAttached;
  std::string full;
  const std::string line = flowLine(names, flavour, prefix, path, &full);
  if (line.empty()) return AttachOutcome::kFailed;
  const std::string flowName = names.flowFileName(addr, flavour);
  BusyFlag flag(names, addr, limitMinutes);
  if (!flag.lock()) {
    // A flag that could not be made at all is no busy node: it stays so.
    if (flag.createError() != 0) return AttachOutcome::kFailed;
    logMessage(0, "Unable to lock %s (busy flag '%s')", addr.toString().c_str(), flag.name().c_str());
    return AttachOutcome::kBusy;
  }
  AttachOutcome result = appendFlowLine(flowName, line, full);
  flag.unlock();
  return result;
}

AttachOutcome attachFileHeld(const OutboundNames& names, const NetAddr& addr, char flavour, char prefix,
                             const std::string& path) {
  if (path.empty()) return AttachOutcome::kAttached;
  std::string full;
  const std::string line = flowLine(names, flavour, prefix, path, &full);
  if (line.empty()) return AttachOutcome::kFailed;
  return appendFlowLine(names.flowFileName(addr, flavour), line, full);
}

AttachOutcome attachFile(const SystemConfig& cfg, const NetAddr& addr, char flavour, char prefix,
                         const std::string& path) {
  return attachFile(outboundNames(cfg), addr, flavour, prefix, path, cfg.iBusyFlagLimit);
}

}  // namespace qv
