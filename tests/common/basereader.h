// The messages of a base read back through the message library, for tests
// that look at what was stored.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "msgbase/openbase.h"

namespace qv::test {

struct Stored {
  MsgHeader header;
  std::string control, text;
};

// Every message of a base in order; none when it cannot be opened.
inline std::vector<Stored> readBase(const std::string& path, BaseType type = BaseType::kSquish) {
  std::vector<Stored> out;
  std::unique_ptr<MsgArea> base;
  if (!openBase(path, BaseOpenMode::kExisting, type, 0, &base)) return out;
  for (uint32_t n = 1; n <= base->numMessages(); ++n) {
    std::unique_ptr<MsgHandle> h;
    if (!base->openMessage(MsgOpenMode::kRead, long(n), &h)) continue;
    Stored s;
    s.control.assign(h->controlLength() + 1, '\0');
    s.text.assign(h->textLength() + 1, '\0');
    static_cast<void>(h->read(&s.header, 0, uint32_t(s.text.size()), s.text.data(), uint32_t(s.control.size()),
                              s.control.data(), nullptr));
    s.control.resize(strlen(s.control.c_str()));
    s.text.resize(strlen(s.text.c_str()));
    out.push_back(s);
  }
  return out;
}

}  // namespace qv::test
