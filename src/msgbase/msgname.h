// The names of the files in a *.MSG area: "N.msg", N a positive decimal
// number without leading zeros (other programs may write the extension in
// any case); 1.msg of an echo area, which keeps the high-water mark; and
// files of our own: the temporaries a message is written under first, and a
// serial file an earlier qvbase kept.
#pragma once

#include <cstdint>
#include <string>

namespace qv::msgdir {

// What every message name matches (without regard to case).
constexpr char kMsgNamePattern[] = "*.msg";

// The number of a message name; *lowerCase (when given) tells whether the
// extension is ".msg" exactly. False for any other name.
bool parseMsgName(const std::string& name, uint32_t* number, bool* lowerCase);

// The name this library gives message number.
std::string canonicalName(uint32_t number);

// The file number of an echo area's high-water record, 1.msg.
constexpr uint32_t kHighWaterFile = 1;

// The temporary name of a given serial number: qvtmp-<16 hex digits>.tmp,
// never a message name; and what every temporary name matches (check points
// out those a killed writer left).
std::string tempName(uint64_t serial);
constexpr char kTempNamePattern[] = "qvtmp-*.tmp";

// The MSGID serial an earlier qvbase kept inside an area's directory.
std::string oldSerialPathIn(const std::string& dir);

}  // namespace qv::msgdir
