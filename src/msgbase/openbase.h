// Opening a base of either kind: the one place that knows both back ends.
#pragma once

#include <memory>
#include <string>

#include "msgbase/basetype.h"
#include "msgbase/msgapi.h"
#include "platform/status.h"

namespace qv {

// openBase flags: the base is an echo area's (a *.MSG echo area keeps its
// high-water mark in 1.msg).
constexpr unsigned kEchoArea = 0x1;

// path: a Squish base without .sqd/.sqi, or a *.MSG directory; flags 0 or
// kEchoArea. The open base in *area, or a Status that says why there is none.
Status openBase(const std::string& path, BaseOpenMode mode, BaseType type, unsigned flags,
                std::unique_ptr<MsgArea>* area);

// The kind of base at path: Squish when path.sqd is a file (in either
// case), else *.MSG when path is a directory. False when neither is there.
bool findBaseType(const std::string& path, BaseType* type);

}  // namespace qv
