// Date texts: full 20-byte fields, with or without a NUL, parsed within the
// field (the field is its own allocation, so a read past it is caught).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "msgbase/msgdate.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::unique_ptr<char[]> field(new char[kDateTextSize]);
  std::memset(field.get(), ' ', kDateTextSize);
  std::memcpy(field.get(), data + 1, std::min(size - 1, kDateTextSize));
  // Half the inputs have no NUL at all.
  if (data[0] & 1)
    for (size_t i = 0; i < kDateTextSize; ++i)
      if (field[i] == 0) field[i] = ' ';
  char before[kDateTextSize];
  std::memcpy(before, field.get(), kDateTextSize);
  PackedDateTime d{1, 1};
  bool ok = parseDateText(field.get(), &d);
  // A text that is not empty is never changed.
  if (before[0] != 0 && std::memcmp(before, field.get(), kDateTextSize) != 0) std::abort();
  if (!ok && !(d == kDefaultPackedDate)) std::abort();
  // The *.MSG reader reads the same parts; what it takes as a date in range
  // packs as the packet reader packs it.
  DateFields f;
  bool read = readDateText(std::string_view(before, strnlen(before, kDateTextSize)), &f);
  if (before[0] != 0 && read != ok) std::abort();
  if (read && ok && !(packDate(f) == d)) std::abort();
  if (read && isInRange(f) && !(unpackDate(packDate(f)).day == f.day)) std::abort();
  return 0;
}
