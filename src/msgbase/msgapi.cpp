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

// Any base: from the back, so that the numbers not yet deleted stand.
bool MsgArea::writeReplyFields(uint32_t, const uint8_t (&)[kReplyFieldsSize]) { return false; }

bool MsgArea::killMessages(const std::vector<uint32_t>& numbers, std::vector<uint32_t>* kept) {
  std::vector<uint32_t> order(numbers);
  std::sort(order.begin(), order.end(), std::greater<>());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  bool all = true;
  for (uint32_t n : order) {
    if (killMessage(n)) continue;
    all = false;
    if (kept) kept->push_back(n);
  }
  if (kept) std::sort(kept->begin(), kept->end());
  return all;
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
