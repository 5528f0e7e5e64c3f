// What the message-base benchmarks share: a scratch directory, headers and
// bodies of the messages they write.
#pragma once

#include <memory>
#include <string>

#include "common/tempdir.h"
#include "msgbase/msgapi.h"
#include "msgbase/msgheader.h"
#include "msgbase/openbase.h"
#include "platform/env.h"

namespace qvbench {

using BenchDir = qv::test::TempDir;

// The base at path, null when it does not open.
inline std::unique_ptr<qv::MsgArea> openArea(qv::BaseType type, const std::string& path, qv::BaseOpenMode mode,
                                             unsigned flags = 0) {
  std::unique_ptr<qv::MsgArea> area;
  if (!qv::openBase(path, mode, type, flags, &area)) return nullptr;
  return area;
}

// Message i of a run, to "All" (or, with twoNames, every other one to "Sysop").
inline qv::MsgHeader benchHeader(int i, bool twoNames) {
  qv::MsgHeader h;
  h.setFrom("Bench Writer");
  h.setTo(twoNames && i % 2 == 0 ? "Sysop" : "All");
  h.setSubject(("Message " + std::to_string(i)).c_str());
  h.setDateText("05 Mar 24  14:03:26");
  h.iDateWritten = {0x5865, 0x706D};
  h.iOrig = {2, 240, 5, 0};
  h.iDest = {2, 240, 6, 0};
  h.iAttr = qv::kAttrLocal;
  return h;
}

// A text of exactly size bytes in lines ending with CR.
inline std::string benchText(size_t size) {
  std::string t;
  while (t.size() < size) t += "The quick brown fox jumps over the lazy dog.\r";
  t.resize(size);
  return t;
}

}  // namespace qvbench
