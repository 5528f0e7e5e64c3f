/*
 * Compares list entries by their text; the casts require obj to be a TextItem.
 */
#include "config/sysconfig.h"

namespace qv {

bool TextItem::isEqual(const IdObject& obj) const { return iText == static_cast<const TextItem&>(obj).iText; }

bool TextItem::isGreater(const IdObject& obj) const { return iText > static_cast<const TextItem&>(obj).iText; }

}  // namespace qv
