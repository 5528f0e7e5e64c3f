// Names from outside: which tags may become areas, and the file names new
// areas get from their tags in the three modes.
#include <gtest/gtest.h>

#include <string>

#include "areamgr/newarea.h"

namespace qv {
namespace {

TEST(NewAreaFileName, EachModeAsTheOriginalHostNamedItAndNoneLeavesItsDirectory) {
  const struct {
    const char* tag;
    NewAreaMode mode;
    const char* name;
  } cases[] = {
      {"R50.SYSOP", NewAreaMode::kFat, "R50_SYSO"},
      {"R50.SYSOP", NewAreaMode::kHpfs, "R50.SYSOP"},
      {"R50.SYSOP", NewAreaMode::kChksum, "00003398x"},
      {"abc", NewAreaMode::kChksum, "00000590x"},
      {"abc", NewAreaMode::kFat, "abc"},
      {"echo.x", NewAreaMode::kFat, "echo_x"},
      {"a\"b%c&d'", NewAreaMode::kHpfs, "a_b_c_d_"},
      {"*?\\`x", NewAreaMode::kHpfs, "____x"},
      {"a:b c", NewAreaMode::kHpfs, "a:b c"},
      // What the original hosts let through but this one must not.
      {"../../x", NewAreaMode::kFat, "______x"},
      {"../../x", NewAreaMode::kHpfs, "_._.._x"},
      {"a/b", NewAreaMode::kFat, "a_b"},
      {"a/b", NewAreaMode::kHpfs, "a_b"},
      {".hidden", NewAreaMode::kHpfs, "_hidden"},
      {".hidden", NewAreaMode::kFat, "_hidden"},
      {"a\x01\x1f\x7f" "b", NewAreaMode::kHpfs, "a___b"},
      {"../../x", NewAreaMode::kChksum, "00001815x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(newAreaFileName(c.tag, c.mode), c.name) << c.tag << " mode " << int(c.mode);
}

TEST(AcceptableTag, OnlyWhatTheAreasFileReadsBackTheSame) {
  for (const char* good : {"ECHO1", "R50.SYSOP", "../../x", "a/b", ".hidden", "\x80\xfe", "%x", "-x"})
    EXPECT_TRUE(isAcceptableTag(good)) << good;
  for (const char* bad : {"", "x y", "a'b", "a\"b", "a\tb", "a\x01", "\x7f", "a\xff"})
    EXPECT_FALSE(isAcceptableTag(bad)) << bad;
  EXPECT_EQ(shownTag("a\x01" "b\rc"), "a?b?c");
}

}  // namespace
}  // namespace qv
