#include "msgbase/msgdate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/env.h"

namespace qv {
namespace {

struct Unpacked {
  int year, month, day, hour, minute, second;
  bool operator==(const Unpacked&) const = default;
};

Unpacked unpack(PackedDateTime d) {
  return Unpacked{1980 + (d.iDate >> 9), (d.iDate >> 5) & 15, d.iDate & 31,
                  d.iTime >> 11,         (d.iTime >> 5) & 63, (d.iTime & 31) * 2};
}

void setField(char field[kDateTextSize], const std::string& text) {
  std::memset(field, 0, kDateTextSize);
  std::memcpy(field, text.data(), std::min(text.size(), kDateTextSize));
}

struct DateCase {
  const char* text;
  Unpacked want;
};

class DateForms : public testing::TestWithParam<DateCase> {};

TEST_P(DateForms, ParsesToPackedDate) {
  char field[kDateTextSize];
  setField(field, GetParam().text);
  PackedDateTime d;
  EXPECT_TRUE(parseDateText(field, &d));
  EXPECT_EQ(unpack(d), GetParam().want) << GetParam().text;
  // The text itself is never touched.
  EXPECT_EQ(std::string(field, strnlen(field, kDateTextSize)),
            std::string(GetParam().text).substr(0, kDateTextSize));
}

INSTANTIATE_TEST_SUITE_P(
    All, DateForms,
    testing::Values(
        // With seconds, one space or the two FTS-0001 puts before the time;
        // odd seconds lose one in the halved field.
        DateCase{"05 Mar 98 14:03:27", {1998, 3, 5, 14, 3, 26}},
        DateCase{"05 Mar 98  14:03:27", {1998, 3, 5, 14, 3, 26}},
        // Without seconds, month in capitals.
        DateCase{"5 MAR 98 14:03", {1998, 3, 5, 14, 3, 0}},
        // Weekday first.
        DateCase{"Thu 5 Mar 98 14:03", {1998, 3, 5, 14, 3, 0}},
        DateCase{"Thu  5 Mar 98  14:03", {1998, 3, 5, 14, 3, 0}},
        // Numeric, month first.
        DateCase{"03/05/98 14:03:27", {1998, 3, 5, 14, 3, 26}},
        // An unknown month word reads as January.
        DateCase{"05 Mrz 98 14:03:27", {1998, 1, 5, 14, 3, 26}},
        // Years: below 80 are the 2000s; four digits from 1980 on as they are.
        DateCase{"01 Jan 05 00:00:00", {2005, 1, 1, 0, 0, 0}},
        DateCase{"01 Jan 79 00:00:00", {2079, 1, 1, 0, 0, 0}},
        DateCase{"01 Jan 80 00:00:00", {1980, 1, 1, 0, 0, 0}},
        DateCase{"31 Dec 99 23:59:59", {1999, 12, 31, 23, 59, 58}},
        DateCase{"22 Dec 2026 02:30:16", {2026, 12, 22, 2, 30, 16}},
        DateCase{"01 Jan 1980 00:00:00", {1980, 1, 1, 0, 0, 0}},
        // A full 20-byte field without a NUL still parses within it.
        DateCase{"05 Mar 98  14:03:27 ", {1998, 3, 5, 14, 3, 26}}));

TEST(DateText, FittingNoFormGivesDefaultAndKeepsText) {
  for (const char* text : {"yesterday", "05 Mar", "14:03:27", "Thu Mar 5 14:03:27", "05 Mar 98 14"}) {
    char field[kDateTextSize];
    setField(field, text);
    PackedDateTime d{1, 1};
    EXPECT_FALSE(parseDateText(field, &d)) << text;
    EXPECT_EQ(d, kDefaultPackedDate) << text;
    EXPECT_EQ(std::string(field), text);
  }
}

TEST(DateText, EmptyTextBecomesNowWithDefaultPackedDate) {
  char field[kDateTextSize] = {};
  PackedDateTime d{1, 1};
  parseDateText(field, &d);
  EXPECT_EQ(d, kDefaultPackedDate);
  EXPECT_EQ(strnlen(field, kDateTextSize), 19u) << field;
  // The text written reads back as a date.
  PackedDateTime again;
  EXPECT_TRUE(parseDateText(field, &again));
}

TEST(DateText, FullFieldWithoutNulIsNotReadPastItsEnd) {
  // Twenty digits: the number ends with the field, and the bytes after it
  // in memory (a valid time) are not read.
  struct {
    char field[kDateTextSize];
    char after[12];
  } mem;
  std::memset(mem.field, '1', kDateTextSize);
  std::memcpy(mem.after, " Jan 98 1:2", 12);
  PackedDateTime d;
  EXPECT_FALSE(parseDateText(mem.field, &d));
  EXPECT_EQ(d, kDefaultPackedDate);
}

TEST(DateText, FormatIsTheFtsFormWithTwoSpaces) {
  std::time_t t = 889106607;  // some moment of March 1998
  LocalTime lt = Env::get().localTime(t);
  char field[kDateTextSize];
  formatDateText(t, field);
  char want[32];
  std::snprintf(want, sizeof want, "%02d %s %02d  %02d:%02d:%02d", lt.day, kMonthNames[lt.month - 1],
                lt.year % 100, lt.hour, lt.minute, lt.second);
  EXPECT_STREQ(field, want);
  EXPECT_EQ(std::strlen(field), 19u);
  // Padded with NULs to the end of the field.
  for (size_t i = 19; i < kDateTextSize; ++i) EXPECT_EQ(field[i], 0);
}

TEST(DateText, StampAndPackAgree) {
  std::time_t t = 1766370616;
  LocalTime lt = Env::get().localTime(t);
  MsgHeader h;
  stampNewMessage(&h, t);
  EXPECT_EQ(h.iDateWritten, packTime(t));
  EXPECT_EQ(h.iDateArrived, h.iDateWritten);
  Unpacked u = unpack(h.iDateWritten);
  EXPECT_EQ(u, (Unpacked{lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second / 2 * 2}));
  // The text and the packed form are one moment.
  PackedDateTime fromText;
  ASSERT_TRUE(parseDateText(h.iDateText, &fromText));
  EXPECT_EQ(fromText, h.iDateWritten);
}

// The parts as read, before packing: a reader that wants a real date (the
// *.MSG reader) refuses what packing would silently fold.
TEST(DateFields, ReadingKeepsPartsThatPackingWouldFold) {
  struct {
    const char* text;
    DateFields want;
    bool inRange;
  } cases[] = {
      {"05 Mar 98  14:03:27", {5, 3, 18, 14, 3, 27}, true},
      {"05 Mrz 98  14:03:27", {5, 1, 18, 14, 3, 27}, true},
      {"31 Dec 2107 23:59:59", {31, 12, 127, 23, 59, 59}, true},
      {"45 Mar 98  14:03:27", {45, 3, 18, 14, 3, 27}, false},
      {"05 Mar 98  24:00:00", {5, 3, 18, 24, 0, 0}, false},
      {"05 Mar 98  14:60:00", {5, 3, 18, 14, 60, 0}, false},
      {"00 Mar 98  14:03:27", {0, 3, 18, 14, 3, 27}, false},
      {"00/05/98 14:03:27", {5, 0, 18, 14, 3, 27}, false},
      {"01 Jan 2108 00:00:00", {1, 1, 128, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    DateFields f;
    ASSERT_TRUE(readDateText(c.text, &f)) << c.text;
    EXPECT_EQ(f, c.want) << c.text;
    EXPECT_EQ(isInRange(f), c.inRange) << c.text;
  }
  DateFields untouched{2, 2, 2, 2, 2, 2};
  EXPECT_FALSE(readDateText("yesterday", &untouched));
  EXPECT_FALSE(readDateText(std::string_view("\0 05 Mar 98 14:03", 17), &untouched));  // ends at its NUL
  EXPECT_EQ(untouched, (DateFields{2, 2, 2, 2, 2, 2}));
}

TEST(DateFields, UnpackGivesBackWhatWasPacked) {
  for (DateFields f : {DateFields{1, 1, 0, 0, 0, 0}, DateFields{31, 12, 127, 23, 59, 58},
                       DateFields{5, 3, 18, 14, 3, 26}}) {
    EXPECT_EQ(unpackDate(packDate(f)), f);
    EXPECT_TRUE(isInRange(unpackDate(packDate(f))));
  }
  EXPECT_EQ(unpackDate(kDefaultPackedDate), (DateFields{1, 1, 0, 0, 0, 0}));
  // Odd seconds lose one; parts beyond their field keep their low bits.
  EXPECT_EQ(unpackDate(packDate(DateFields{5, 3, 18, 14, 3, 27})).second, 26);
  EXPECT_EQ(unpackDate(packDate(DateFields{45, 3, 18, 14, 3, 27})).day, 45 & 31);
}

TEST(DateText, PackTimeBefore1980GivesYearZero) {
  std::time_t t = 100000000;  // 1973
  EXPECT_EQ(packTime(t).iDate >> 9, 0);
}

TEST(DateText, WeekdayAbbreviations) {
  const char* want[7] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(kWeekdayAbbrevs[i], want[i]);
  int wd = Env::get().localTime(Env::get().now()).weekday;
  EXPECT_STREQ(currentWeekdayAbbrev(), want[wd]);
}

}  // namespace
}  // namespace qv
