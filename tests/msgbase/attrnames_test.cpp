/*
 * Checks the two ways attribute bits become words: a whole mask turned into one line of names, and
 * a single value looked up by itself.
 */
#include "msgbase/attrnames.h"

#include <gtest/gtest.h>

#include "msgbase/msgheader.h"

namespace qv {
namespace {

TEST(AttributeNames, NamesEveryKnownBitAndShowsTheRestInHex) {
  // Names come in a fixed order however the mask was put together, and unnamed bits share one hex
  // number at the end: 0x80000000 and 0x00100000 give 0x80100000.
  struct {
    uint32_t attr;
    const char* want;
  } cases[] = {
      {0, "-"},
      {kAttrPrivate, "Private"},
      {kAttrPrivate | kAttrInTransit, "Private InTransit"},
      {kAttrFileUpdateRequest | kAttrLocal, "Local FileUpdateRequest"},
      {kAttrScanned | kAttrUidValid, "Scanned UidValid"},
      {0x00040000, "0x00040000"},
      {kAttrSent | 0x80000000 | 0x00100000, "Sent 0x80100000"},
      {0xFFFF, "Private Crash Received Sent FileAttached InTransit Orphan KillSent Local Hold Reserved "
               "FileRequest ReturnReceiptRequest IsReturnReceipt AuditRequest FileUpdateRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(attributeNames(c.attr), c.want) << std::hex << c.attr;
}

TEST(AttributeNames, OneNamePerBit) {
  EXPECT_STREQ(attributeName(kAttrKillSent), "KillSent");
  EXPECT_EQ(attributeName(0x00040000), nullptr);
  EXPECT_EQ(attributeName(kAttrPrivate | kAttrCrash), nullptr);  // two bits are no one name
  EXPECT_EQ(attributeName(0), nullptr);
}

}  // namespace
}  // namespace qv
