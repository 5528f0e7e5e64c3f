#include "msgbase/msgid.h"

#include <cstdio>
#include <cstdlib>

#include "platform/env.h"

namespace qv {

Status nextMsgIdSerial(const std::string& stateFile, uint32_t* serial) {
  int err = 0;
  auto f = Env::get().open(stateFile, OpenMode::kCreate, &err);
  if (!f) return Status::error(Status::Code::IoError, "cannot open " + stateFile, err);
  if (!f->lock(0, 1, true, true)) return Status::error(Status::Code::Busy, "cannot lock " + stateFile);
  char buf[32] = {};
  long got = f->readAt(0, buf, sizeof buf - 1);
  uint32_t last = 0;
  if (got > 0) last = static_cast<uint32_t>(std::strtoul(buf, nullptr, 16));
  uint32_t now = static_cast<uint32_t>(Env::get().now());
  uint32_t s = now > last ? now : last + 1;
  if (s == 0) s = 1;
  char out[16];
  int len = std::snprintf(out, sizeof out, "%08x\n", s);
  if (!f->truncate(0) || !f->writeAt(0, out, static_cast<size_t>(len)) || !f->close())
    return Status::error(Status::Code::IoError, "cannot write " + stateFile);
  *serial = s;
  return Status::ok();
}

std::string msgIdLine(const NetAddr& origin, uint32_t serial) {
  char buf[16];
  std::snprintf(buf, sizeof buf, " %08x", serial);
  return "\x01MSGID: " + origin.toString() + buf;
}

}  // namespace qv
