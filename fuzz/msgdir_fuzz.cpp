// Arbitrary bytes as the .msg files of an area, read as an echo area and as
// a netmail area, every message read, then written to.
//
// Input: a first byte giving the count of files (1 to 4); then per file a
// name byte (its number, or an upper-case name), two length bytes and the
// content; the last file takes what is left.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/tempdir.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgdir.h"
#include "msgbase/openbase.h"
#include "platform/env.h"
#include "support/byteorder.h"

namespace {

// One directory per process, removed at its end.
const std::string& fuzzDir() {
  static qv::test::TempDir dir("qv-msgdir-fuzz");
  return dir.path();
}

void readAll(qv::MsgArea& area) {
  uint32_t count = area.numMessages();
  for (uint32_t n = 1; n <= count + 1; ++n) {
    std::unique_ptr<qv::MsgHandle> m;
    if (!area.openMessage(qv::MsgOpenMode::kRead, n, &m)) continue;
    qv::MsgHeader h;
    uint32_t tl = m->textLength(), cl = m->controlLength(), got = 0;
    std::vector<char> text(tl + 1), ctl(cl + 1);
    (void)m->read(&h, 0, tl + 1, text.data(), cl + 1, ctl.data(), &got);
    (void)m->read(nullptr, tl / 2, 4, text.data(), 2, ctl.data(), &got);
    area.msgnToUid(n);
    area.uidToMsgn(m->uid());
  }
  std::unique_ptr<qv::MsgHandle> m;
  (void)area.openMessage(qv::MsgOpenMode::kRead, 0, &m);
  while (area.openMessage(qv::MsgOpenMode::kRead, qv::kMsgNext, &m)) {
  }
  area.highWater();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::Env& env = qv::Env::get();
  const std::string& dir = fuzzDir();
  env.removeTree(dir);
  if (!env.makeDirs(dir)) return 0;
  qv::startup(2);

  static const char* const kNames[] = {"1.msg", "2.msg", "3.msg", "7.msg", "1.MSG", "65535.msg", "70000.msg", "4.MsG"};
  size_t pos = 0;
  int files = size > 0 ? data[pos++] % 4 + 1 : 1;
  for (int i = 0; i < files; ++i) {
    std::string name = pos < size ? kNames[data[pos++] % 8] : kNames[i];
    size_t len = size - pos;
    if (i + 1 < files && pos + 2 <= size) {
      len = std::min<size_t>(qv::getLe16(data + pos), size - pos - 2);
      pos += 2;
    }
    if (pos > size) len = 0;
    auto f = env.open(qv::joinPath(dir, name), qv::OpenMode::kTruncate);
    if (f && len) f->write(data + pos, len);
    pos += len;
  }

  for (int echo = 0; echo < 2; ++echo) {
    std::unique_ptr<qv::MsgArea> area;
    if (!qv::openBase(dir, qv::BaseOpenMode::kExisting, qv::BaseType::kMsg, echo ? qv::kEchoArea : 0, &area)) continue;
    readAll(*area);
    qv::BaseReport report;
    (void)qv::checkMsgBase(dir, echo != 0, &report);
    qv::MsgDirInfo info;
    (void)qv::msgDirInfo(dir, echo != 0, &info);
  }

  // Writing into what was read: a header rewrite, an append, a mark, a kill.
  std::unique_ptr<qv::MsgArea> area;
  if (qv::openBase(dir, qv::BaseOpenMode::kExisting, qv::BaseType::kMsg, qv::kEchoArea, &area)) {
    if (std::unique_ptr<qv::MsgHandle> m; area->openMessage(qv::MsgOpenMode::kRead, 1, &m)) {
      qv::MsgHeader h;
      (void)m->read(&h, 0, 0, nullptr, 0, nullptr, nullptr);
      h.iAttr |= qv::kAttrScanned;
      m->write(false, &h, nullptr, 0, 0, 0, nullptr);
      m->write(true, &h, "x", 1, 0, 0, nullptr);
    }
    area->setHighWater(area->numMessages());
    if (std::unique_ptr<qv::MsgHandle> m; area->openMessage(qv::MsgOpenMode::kCreate, 0, &m)) {
      qv::MsgHeader h;
      h.iOrig = {3, 1, 2, 3};
      m->write(false, &h, "new\r", 4, 4, 0, nullptr);
    }
    area->killMessage(1);
    readAll(*area);
  }
  qv::shutdown();
  return 0;
}
