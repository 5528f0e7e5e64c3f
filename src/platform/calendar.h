// English month and weekday names, whatever the locale: log lines, date
// texts and bundle names are read by programs that know no other.
#pragma once

namespace qv {

// One weekday's names: the three letters a date shows ("Mon") and the two
// that FidoNet bundle names and dates carry ("Mo").
struct WeekdayName {
  const char* iAbbrev;
  const char* iLetters;
};
// Sunday first, as LocalTime counts.
inline constexpr WeekdayName kWeekdayNames[7] = {
    {"Sun", "Su"}, {"Mon", "Mo"}, {"Tue", "Tu"}, {"Wed", "We"}, {"Thu", "Th"}, {"Fri", "Fr"}, {"Sat", "Sa"},
};

// Month 1..12 ("Jan"), weekday 0 = Sunday ("Sun"); "???" out of range.
const char* monthAbbrev(int month);
const char* weekdayAbbrev(int weekday);
// The weekday's two letters ("Su"); "??" out of range.
const char* weekdayLetters(int weekday);

}  // namespace qv
