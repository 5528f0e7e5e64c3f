/*
 * Turns the attribute bits of a message header into words by looking them up in one constant
 * table. attributeNames goes through the bits from the lowest up and asks attributeName about each
 * one that is set, so a new table entry reaches both functions. No state is kept between calls.
 */
#include "msgbase/attrnames.h"

#include <cstdio>

#include "msgbase/msgheader.h"

namespace qv {
namespace {

struct AttrName {
  uint32_t iMask;
  const char* iName;
};

constexpr AttrName kNames[] = {
    {kAttrPrivate, "Private"},
    {kAttrCrash, "Crash"},
    {kAttrReceived, "Received"},
    {kAttrSent, "Sent"},
    {kAttrFileAttached, "FileAttached"},
    {kAttrInTransit, "InTransit"},
    {kAttrOrphan, "Orphan"},
    {kAttrKillSent, "KillSent"},
    {kAttrLocal, "Local"},
    {kAttrHold, "Hold"},
    {kAttrReserved, "Reserved"},
    {kAttrFileRequest, "FileRequest"},
    {kAttrReturnReceiptRequest, "ReturnReceiptRequest"},
    {kAttrIsReturnReceipt, "IsReturnReceipt"},
    {kAttrAuditRequest, "AuditRequest"},
    {kAttrFileUpdateRequest, "FileUpdateRequest"},
    {kAttrScanned, "Scanned"},
    {kAttrUidValid, "UidValid"},
};

}  // namespace

const char* attributeName(uint32_t mask) {
  // The whole mask must equal an entry, so two named bits combined do not match either one's
  // entry.
  for (const AttrName& n : kNames)
    if (n.iMask == mask) return n.iName;
  return nullptr;
}

std::string attributeNames(uint32_t attr) {
  std::string out;
  uint32_t other = 0;
  for (int bit = 0; bit < 32; ++bit) {
    uint32_t mask = 1u << bit;
    if (!(attr & mask)) continue;
    const char* name = attributeName(mask);
    if (!name) {
      // Bits without a name are gathered and printed as one number: 0x00040000 and 0x00080000
      // together give 0x000C0000.
      other |= mask;
      continue;
    }
    if (!out.empty()) out += ' ';
    out += name;
  }
  if (other) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", other);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out.empty() ? "-" : out;
}

}  // namespace qv
