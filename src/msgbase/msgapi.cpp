#include "msgbase/msgapi.h"

namespace qv {
namespace {

uint16_t gDefaultZone = 0;
NoticeSink gNoticeSink = nullptr;

}  // namespace

void startup(uint16_t zone) { gDefaultZone = zone; }

// Nothing is held between calls: every area is closed by its owner.
void shutdown() {}

uint16_t defaultZone() { return gDefaultZone; }

void setNoticeSink(NoticeSink sink) { gNoticeSink = sink; }

void msgNotice(const std::string& line) {
  if (gNoticeSink) gNoticeSink(line);
}

}  // namespace qv
