// One archiver definition (an ARCHIVER block of the configuration), kept in
// the archiver list ordered by name without regard to case.
#pragma once

#include <cstdint>
#include <string>

#include "support/bintree.h"
#include "support/idobject.h"

namespace qv {

class ArchiverDef : public IdObject {
 public:
  static constexpr int kMaxIdent = 32;

  explicit ArchiverDef(const std::string& name = std::string());

  // Names compared without regard to ASCII case. Another kind is fatal.
  bool isEqual(const IdObject& obj) const override;
  bool isGreater(const IdObject& obj) const override;

  std::string iName;
  std::string iExtension;
  std::string iAdd;      // command templates, as written after the keyword
  std::string iExtract;
  std::string iView;
  int32_t iIdentOffset = 0;  // where the signature starts in a bundle
  int32_t iIdentLength = 0;  // 0 to 32 signature bytes
  uint8_t iIdent[kMaxIdent] = {};
};

using ArchiverList = TypedBinTree<ArchiverDef>;
using ArchiverListIterator = TypedBinTreeIterator<ArchiverDef>;

// The definition named name, case ignored, or null.
ArchiverDef* findArchiver(const ArchiverList& list, const std::string& name);

}  // namespace qv
