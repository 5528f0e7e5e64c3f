#include "config/archiver.h"

#include "support/qvassert.h"

namespace qv {

namespace {

unsigned char foldAscii(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

int compareNames(const std::string& a, const std::string& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = foldAscii(static_cast<unsigned char>(a[i]));
    unsigned char y = foldAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

ArchiverDef::ArchiverDef(const std::string& name) : IdObject(kIdArchiverDef), iName(name) {}

bool ArchiverDef::isEqual(const IdObject& obj) const {
  QV_ASSERT(iId == obj.get_id(), "compress");
  return compareNames(iName, static_cast<const ArchiverDef&>(obj).iName) == 0;
}

bool ArchiverDef::isGreater(const IdObject& obj) const {
  QV_ASSERT(iId == obj.get_id(), "compress");
  return compareNames(iName, static_cast<const ArchiverDef&>(obj).iName) > 0;
}

ArchiverDef* findArchiver(const ArchiverList& list, const std::string& name) {
  ArchiverDef key(name);
  return list.find(key);
}

}  // namespace qv
