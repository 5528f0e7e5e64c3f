// Arbitrary bytes as a Squish base: the first 4 bytes (little-endian) give
// the length of the .sqd, the rest after it is the .sqi. The base is opened,
// every message read, checked, written to, deleted from and packed.
#include <cstdint>
#include <string>

#include "common/tempdir.h"
#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"
#include "msgbase/squish.h"
#include "platform/env.h"
#include "support/byteorder.h"

namespace {

// One directory per process, removed at its end.
const std::string& workDir() {
  static qv::test::TempDir dir("qv-squish-fuzz");
  return dir.path();
}

void readAll(qv::MsgArea& area) {
  uint32_t n = area.numMessages();
  for (uint32_t i = 1; i <= n && i <= 3000; ++i) {
    std::unique_ptr<qv::MsgHandle> h;
    if (!area.openMessage(qv::MsgOpenMode::kRead, i, &h)) continue;
    qv::MsgHeader hdr;
    uint32_t tl = h->textLength(), cl = h->controlLength(), got = 0;
    std::string text(tl, '\0'), ctrl(cl, '\0');
    (void)h->read(&hdr, 0, tl, text.data(), cl, ctrl.data(), &got);
    (void)h->read(nullptr, tl / 2, tl, text.data(), 0, nullptr, &got);
    area.msgnToUid(i);
    area.uidToMsgn(hdr.iUmsgId);
  }
  area.highWater();
  std::unique_ptr<qv::MsgHandle> h;
  (void)area.openMessage(qv::MsgOpenMode::kRead, 0, &h);
  for (int i = 0; i < 20 && area.openMessage(qv::MsgOpenMode::kRead, qv::kMsgNext, &h); ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t split = qv::getLe32(data);
  size_t rest = size - 4;
  size_t sqd = rest == 0 ? 0 : split % (rest + 1);
  const char* p = reinterpret_cast<const char*>(data + 4);
  std::string base = workDir() + "/base";
  qv::Env& env = qv::Env::get();
  for (const char* ext : {".sqd", ".sqi", ".sqd.bak", ".sqi.bak", ".sqd.new", ".sqi.new"}) env.remove(base + ext);
  auto d = env.open(base + ".sqd", qv::OpenMode::kTruncate);
  auto i = env.open(base + ".sqi", qv::OpenMode::kTruncate);
  if (!d || !i || !d->write(p, sqd) || !i->write(p + sqd, rest - sqd)) return 0;
  d.reset();
  i.reset();

  qv::BaseReport report;
  (void)qv::checkSquishBase(base, &report);
  qv::SquishInfo info;
  (void)qv::squishInfo(base, &info);
  std::unique_ptr<qv::MsgArea> area;
  if (qv::openBase(base, qv::BaseOpenMode::kExisting, qv::BaseType::kSquish, 0, &area)) {
    readAll(*area);
    // Writing into a damaged base must not crash either.
    if (std::unique_ptr<qv::MsgHandle> h; area->openMessage(qv::MsgOpenMode::kCreate, 0, &h)) {
      qv::MsgHeader hdr;
      hdr.setTo("Fuzz");
      h->write(false, &hdr, "abc", 3, 6, 4, "\x01X: y");
      h->write(true, &hdr, "def", 3, 6, 0, nullptr);
      h->close();
    }
    if (std::unique_ptr<qv::MsgHandle> h; area->openMessage(qv::MsgOpenMode::kRead, 1, &h)) {
      qv::MsgHeader hdr;
      (void)h->read(&hdr, 0, 0, nullptr, 0, nullptr, nullptr);
      hdr.iAttr |= qv::kAttrReceived;
      h->write(false, &hdr, nullptr, 0, 0, 0, nullptr);
    }
    area->killMessage(1);
    area->killMessage(area->numMessages());
    area->setHighWater(2);
    readAll(*area);
  }
  area.reset();
  qv::BaseReport after;
  (void)qv::checkSquishBase(base, &after);
  // Packing syncs its files, which is slow; a quarter of the inputs do it.
  if ((data[0] & 3) == 0) (void)qv::packSquishBase(base);
  if (qv::openBase(base, qv::BaseOpenMode::kExisting, qv::BaseType::kSquish, 0, &area)) readAll(*area);
  return 0;
}
