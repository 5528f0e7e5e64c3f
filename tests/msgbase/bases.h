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
  return openArea(path, mode, BaseType::kMsg, flags);
}

inline std::unique_ptr<MsgArea> openSquish(const std::string& path, BaseOpenMode mode) {
  return openArea(path, mode, BaseType::kSquish);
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

// A message a test opens, or null.
inline std::unique_ptr<MsgHandle> openMessage(MsgArea& area, MsgOpenMode mode, long number) {
  std::unique_ptr<MsgHandle> h;
  Status s = area.openMessage(mode, number, &h);
  EXPECT_EQ(s.isOk(), h != nullptr) << s.message();
  return h;
}

// Why a message does not open: the code, Ok when it opens. The reason
// names the base.
inline Status::Code openMessageFailure(MsgArea& area, MsgOpenMode mode, long number, const std::string& base) {
  std::unique_ptr<MsgHandle> h;
  Status s = area.openMessage(mode, number, &h);
  EXPECT_EQ(s.isOk(), h != nullptr) << s.message();
  if (!s) {
    EXPECT_NE(s.message().find(base), std::string::npos) << "the reason names the base: " << s.message();
  }
  return s.code();
}

// What read() gives as a count: the text bytes read, -1 when it fails.
inline long readCount(MsgHandle& h, MsgHeader* header, uint32_t offset, uint32_t textLength, char* text,
                      uint32_t controlLength, char* control) {
  uint32_t got = 0;
  Status s = h.read(header, offset, textLength, text, controlLength, control, &got);
  return s ? long(got) : -1;
}

}  // namespace qv::test
