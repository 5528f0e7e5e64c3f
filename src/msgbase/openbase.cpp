/*
 * Chooses the Squish or *.MSG back end for a path and passes the open on to it.
 */
#include "msgbase/openbase.h"

#include "msgbase/msgdir.h"
#include "msgbase/squish.h"
#include "msgbase/squishnames.h"
#include "platform/env.h"

namespace qv {

Status openBase(const std::string& path, BaseOpenMode mode, BaseType type, unsigned flags,
                std::unique_ptr<MsgArea>* area) {
  // Emptied first, so an early failure does not leave the caller an old area.
  area->reset();
  const BasePlace place = basePlaceOf(path, type);
  switch (type) {
    case BaseType::kSquish:
      return openSquishBase(place, mode, area);
    case BaseType::kMsg:
      return openMsgBase(place, mode, (flags & kEchoArea) != 0, area);
  }
  return Status::error(Status::Code::kInvalid, path + ": not a kind of message base");
}

bool findBaseType(const std::string& path, BaseType* type) {
  Env& env = Env::get();
  // The index is not looked at: a lone .sqd still counts as Squish, and openSquishBase then
  // refuses it.
  if (env.isFile(sqdPathOf(path)) || env.isFile(sqdPathOf(path, true))) {
    *type = BaseType::kSquish;
    return true;
  }
  if (env.isDirectory(path)) {
    *type = BaseType::kMsg;
    return true;
  }
  return false;
}

}  // namespace qv
