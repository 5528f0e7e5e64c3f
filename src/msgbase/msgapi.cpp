#include "msgbase/msgapi.h"

#include <algorithm>

namespace qv {
namespace {

uint16_t gDefaultZone = 0;
NoticeSink gNoticeSink = nullptr;

}  // namespace

// Any base: each message opened for its header.
void MsgArea::readHeaders(uint32_t from, const HeaderVisit& visit) {
  for (uint32_t n = std::max<uint32_t>(from, 1); n <= numMessages(); ++n) {
    std::unique_ptr<MsgHandle> h;
    MsgHeader header;
    const bool read = openMessage(MsgOpenMode::kRead, long(n), &h) && h->read(&header, 0, 0, nullptr, 0, nullptr, nullptr);
    h.reset();
    if (!visit(n, read ? &header : nullptr)) return;
  }
}

void startup(uint16_t zone) { gDefaultZone = zone; }

// Nothing is held between calls: every area is closed by its owner.
void shutdown() {}

uint16_t defaultZone() { return gDefaultZone; }

void setNoticeSink(NoticeSink sink) { gNoticeSink = sink; }

void msgNotice(const std::string& line) {
  if (gNoticeSink) gNoticeSink(line);
}

}  // namespace qv
