/*
 * Parses and builds the file names used in a *.MSG directory, without touching the disk.
 */
#include "msgbase/msgname.h"

#include <cstdio>
#include <string_view>

#include "platform/env.h"
#include "support/textcase.h"

namespace qv::msgdir {

bool parseMsgName(const std::string& name, uint32_t* number, bool* lowerCase) {
  if (name.size() < 5 || name.size() > 13) return false;
  size_t stem = name.size() - 4;
  std::string_view ext = std::string_view(name).substr(stem);
  if (!equalsNoCase(ext, ".msg")) return false;
  // Refusing a leading zero leaves one spelling of the digits per number, so two names of one
  // number can differ only in the case of the extension.
  if (name[0] < '1' || name[0] > '9') return false;
  uint64_t v = 0;
  for (size_t i = 0; i < stem; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *number = static_cast<uint32_t>(v);
  // This comparison is exact: "7.MSG" is accepted above but reports false here.
  if (lowerCase) *lowerCase = ext == ".msg";
  return true;
}

std::string canonicalName(uint32_t number) { return std::to_string(number) + ".msg"; }

std::string tempName(uint64_t serial) {
  char name[48];
  std::snprintf(name, sizeof name, "qvtmp-%016llx.tmp", static_cast<unsigned long long>(serial));
  return name;
}

std::string oldSerialPathIn(const std::string& dir) { return joinPath(dir, "qvbase.qvid"); }

}  // namespace qv::msgdir
