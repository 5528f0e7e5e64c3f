// Opening bases in the message-base tests: the area, or null with the
// reason in the test's output.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"

namespace qv::test {

inline std::unique_ptr<MsgArea> openArea(const std::string& path, BaseOpenMode mode, BaseType type,
                                         unsigned flags = 0) {
  std::unique_ptr<MsgArea> area;
  Status s = openBase(path, mode, type, flags, &area);
  EXPECT_EQ(s.isOk(), area != nullptr) << s.message();
  if (!s) std::cout << "  (" << s.message() << ")\n";
  return area;
}

inline std::unique_ptr<MsgArea> openMsg(const std::string& path, BaseOpenMode mode, unsigned flags = 0) {
  return openArea(path, mode, BaseType::Msg, flags);
}

inline std::unique_ptr<MsgArea> openSquish(const std::string& path, BaseOpenMode mode) {
  return openArea(path, mode, BaseType::Squish);
}

// Why a base does not open: the code of the failure, Ok when it opens.
inline Status::Code openFailure(const std::string& path, BaseOpenMode mode, BaseType type, unsigned flags = 0) {
  std::unique_ptr<MsgArea> area;
  Status s = openBase(path, mode, type, flags, &area);
  if (!s) {
    EXPECT_NE(s.message().find(path), std::string::npos) << "the reason names the base: " << s.message();
  }
  return s.code();
}

}  // namespace qv::test
