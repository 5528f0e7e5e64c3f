// What the message-base benchmarks share: a scratch directory, headers and
// bodies of the messages they write.
#pragma once

#include <cstdio>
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

// Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "..." + string.
inline std::string numbered(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}
inline std::string areaTag(int i) { return numbered("BENCH.AREA", i); }

// Local posts of an echo area, as a sysop's editor writes them: to All,
// textSize bytes of text with a tear line and an Origin line, a MSGID each
// (numbered on from *serial), the subject "<word> i of area <area>".
inline bool writeLocalPosts(qv::MsgArea& base, int area, int count, int* serial, size_t textSize,
                            const char* word) {
  std::string body;
  while (body.size() < textSize) body += "The quick brown fox jumps over the lazy dog.\r";
  body.resize(textSize);
  body += "\r--- Bench 1.0\r * Origin: The bench system (2:240/1)";
  for (int i = 0; i < count; ++i) {
    qv::MsgHeader h;
    h.setFrom("Bench Writer");
    h.setTo("All");
    h.setSubject((std::string(word) + " " + std::to_string(i) + " of area " + std::to_string(area)).c_str());
    h.setDateText("05 Mar 24  14:03:26");
    h.iDateWritten = {0x5865, 0x706D};
    h.iOrig = {2, 240, 1, 0};
    h.iAttr = qv::kAttrLocal;
    char id[64];
    std::snprintf(id, sizeof id, "\x01MSGID: 2:240/1 %08x", unsigned(++*serial));
    std::string control = id;
    std::unique_ptr<qv::MsgHandle> m;
    if (!base.openMessage(qv::MsgOpenMode::kCreate, 0, &m)) return false;
    m->write(false, &h, body.data(), uint32_t(body.size()), uint32_t(body.size()), uint32_t(control.size()),
             control.data());
    m->close();
  }
  return true;
}

}  // namespace qvbench
