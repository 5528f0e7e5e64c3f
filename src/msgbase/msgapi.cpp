#include "msgbase/msgapi.h"

#include "msgbase/msgdir.h"
#include "msgbase/squish.h"

namespace qv {
namespace {

uint16_t gDefaultZone = 0;

}  // namespace

std::unique_ptr<MsgArea> openBase(const std::string& path, int mode, int type) {
  switch (type & 0xFF) {
    case kBaseSquish:
      return openSquishBase(path, mode);
    case kBaseMsg:
      return openMsgBase(path, mode, (type & kEchoArea) != 0);
    default:
      return nullptr;
  }
}

void startup(uint16_t zone) { gDefaultZone = zone; }

// Nothing is held between calls: every area is closed by its owner.
void shutdown() {}

uint16_t defaultZone() { return gDefaultZone; }

}  // namespace qv
