/*
 * Hands out MSGID serials from a small state file that holds the last one as eight hex digits. A
 * call takes the file's lock, finds the highest serial in it and in the older files, picks a
 * higher one and stores it before returning it. The lock has to be held from the read to the
 * write, or two writers could pick the same serial.
 */
#include "msgbase/msgid.h"

#include <algorithm>
#include <cstdio>

#include "platform/env.h"
#include "support/hexdigits.h"

namespace qv {

namespace {

constexpr unsigned kSerialLockWaitMs = 5000;

// The serial a file holds: its leading hex digits, 0 for none.
uint32_t readSerial(File& f) {
  char buf[16] = {};
  long got = f.readAt(0, buf, sizeof buf);
  return got > 0 ? leadingHex(std::string_view(buf, size_t(got))) : 0;
}

}  // namespace

std::string msgIdSerialFile() {
  std::string config, dir, name;
  if (Env::get().getEnv("QUORVEL", &config) && !config.empty()) splitPath(config, &dir, &name);
  return joinPath(dir, "quorvel.msgid");
}

Status nextMsgIdSerial(const std::string& stateFile, uint32_t* serial, const std::vector<std::string>& older) {
  Env& env = Env::get();
  int err = 0;
  auto f = env.open(stateFile, OpenMode::kCreate, &err, OpenRule::kRegular);
  if (!f) return Status::error(Status::Code::kIoError, "cannot open " + stateFile + ": " + errorText(err), err);
  // Tries every 10 ms, giving up after about five seconds of sleeping.
  for (unsigned waited = 0; !f->lock(0, 1, true, false); waited += 10) {
    if (waited >= kSerialLockWaitMs)
      return Status::error(Status::Code::kBusy, stateFile + " stays locked by another program");
    env.sleepMs(10);
  }
  uint32_t last = readSerial(*f);
  for (const std::string& path : older) {
    auto o = env.open(path, OpenMode::kRead, nullptr, OpenRule::kRegular);
    if (o) last = std::max(last, readSerial(*o));
  }
  uint32_t now = uint32_t(env.now());
  // With last 1000, a clock at 1005 gives 1005, while one at 1000 or 990 gives 1001.
  uint32_t next = now > last ? now : last + 1;
  // After 0xFFFFFFFF the sum wraps to 0, which readSerial also returns for an empty file.
  if (next == 0) next = 1;
  char out[16];
  int len = std::snprintf(out, sizeof out, "%08x\n", next);
  if (!f->writeAt(0, out, size_t(len)) || !f->truncate(uint64_t(len)) || !f->close())
    return Status::error(Status::Code::kIoError, "cannot write " + stateFile);
  *serial = next;
  return Status::ok();
}

std::string msgIdLine(const NetAddr& origin, uint32_t serial) {
  char buf[16];
  std::snprintf(buf, sizeof buf, " %08x", serial);
  return "\x01MSGID: " + origin.toString() + buf;
}

}  // namespace qv
