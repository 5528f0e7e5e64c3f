/*
 * Gives archiver definitions their order by name and finds one by searching the list with a
 * temporary definition as key.
 */
#include "config/archiver.h"

#include "support/qvassert.h"
#include "support/textcase.h"

namespace qv {

ArchiverDef::ArchiverDef(const std::string& name) : IdObject(kIdArchiverDef), iName(name) {}

bool ArchiverDef::isEqual(const IdObject& obj) const {
  // The cast below is unchecked, so the kind is tested first.
  QV_ASSERT(iId == obj.get_id(), "compress");
  return compareNoCase(iName, static_cast<const ArchiverDef&>(obj).iName) == 0;
}

bool ArchiverDef::isGreater(const IdObject& obj) const {
  QV_ASSERT(iId == obj.get_id(), "compress");
  return compareNoCase(iName, static_cast<const ArchiverDef&>(obj).iName) > 0;
}

ArchiverDef* findArchiver(const ArchiverList& list, const std::string& name) {
  // Comparisons read only the kind and iName, so the other fields keep their defaults.
  ArchiverDef key(name);
  return list.find(key);
}

}  // namespace qv
