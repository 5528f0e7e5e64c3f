/*
 * Range-checked lookups in constant tables; the strings returned are static, so callers must not
 * free them.
 */
#include "platform/calendar.h"

namespace qv {

const char* monthAbbrev(int month) {
  static const char* const kNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (month < 1 || month > 12) return "???";
  // Months count from 1, entries from 0: 12 reads entry 11, "Dec".
  return kNames[month - 1];
}

const char* weekdayAbbrev(int weekday) {
  if (weekday < 0 || weekday > 6) return "???";
  return kWeekdayNames[weekday].iAbbrev;
}

const char* weekdayLetters(int weekday) {
  if (weekday < 0 || weekday > 6) return "??";
  // Weekdays need no shift: 6 reads entry 6, "Sa".
  return kWeekdayNames[weekday].iLetters;
}

}  // namespace qv
