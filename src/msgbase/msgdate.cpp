/*
 * Converts message dates between the text field of a header, separate numbers and a packed pair of
 * 16-bit words. Text is scanned by trying four forms in turn, its year becomes a count from 1980,
 * and packing masks each part to its bit width. The way out starts from a clock time, where 0
 * stands for now. Range checking is a separate step that neither reading nor packing performs.
 */
#include "msgbase/msgdate.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/calendar.h"
#include "platform/env.h"
#include "support/textcase.h"

namespace qv {

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// For the readers of this header: the letters of the one weekday table.
const char* const kWeekdayAbbrevs[7] = {kWeekdayNames[0].iLetters, kWeekdayNames[1].iLetters, kWeekdayNames[2].iLetters,
                                        kWeekdayNames[3].iLetters, kWeekdayNames[4].iLetters, kWeekdayNames[5].iLetters,
                                        kWeekdayNames[6].iLetters};

namespace {

// Reads a date text the way the scanf patterns of the forms would, but
// bounded by the field: nothing beyond its end (or its first NUL) is looked at.
class DateScanner {
 public:
  DateScanner(const char* text, size_t n) : iText(text), iSize(n) {}

  void skipSpace() {
    while (iPos < iSize && isSpace(iText[iPos])) ++iPos;
  }
  // On failure *v is untouched and the position stays just after the white space, so a lone sign
  // is not consumed.
  bool number(int* v) {
    skipSpace();
    size_t p = iPos;
    bool negative = false;
    if (p < iSize && (iText[p] == '+' || iText[p] == '-')) negative = iText[p++] == '-';
    if (p >= iSize || iText[p] < '0' || iText[p] > '9') return false;
    long long acc = 0;
    while (p < iSize && iText[p] >= '0' && iText[p] <= '9') {
      // Growth stops once acc reaches INT_MAX, but the remaining digits are still consumed. The
      // last step may pass the limit, which long long has room for, and the clamp below brings it
      // back.
      if (acc < INT_MAX) acc = acc * 10 + (iText[p] - '0');
      ++p;
    }
    if (acc > INT_MAX) acc = INT_MAX;
    *v = negative ? -static_cast<int>(acc) : static_cast<int>(acc);
    iPos = p;
    return true;
  }
  bool word(std::string_view* w) {
    skipSpace();
    if (iPos >= iSize) return false;
    size_t start = iPos;
    while (iPos < iSize && !isSpace(iText[iPos])) ++iPos;
    *w = std::string_view(iText + start, iPos - start);
    return true;
  }
  // Unlike number and word, this skips no white space: "12 :30" fails at the colon.
  bool literal(char c) {
    if (iPos >= iSize || iText[iPos] != c) return false;
    ++iPos;
    return true;
  }

 private:
  static bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  const char* iText;
  size_t iSize;
  size_t iPos = 0;
};

int monthFromName(std::string_view w) {
  for (int i = 0; i < 12; ++i)
    if (equalsNoCase(w, kMonthNames[i])) return i + 1;
  return 1;  // an unknown month word reads as January
}

// The parts as a text gives them; the year as written.
struct TextFields {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
};

// "%d %s %d %d:%d:%d", or without ":%d" (seconds 0) when withSeconds is false.
bool readNamedForm(std::string_view text, bool skipWeekday, bool withSeconds, TextFields* f) {
  DateScanner s(text.data(), text.size());
  std::string_view month;
  if (skipWeekday && !s.word(&month)) return false;
  if (!s.number(&f->day) || !s.word(&month) || !s.number(&f->year) || !s.number(&f->hour) ||
      !s.literal(':') || !s.number(&f->minute))
    return false;
  f->second = 0;
  if (withSeconds && (!s.literal(':') || !s.number(&f->second))) return false;
  f->month = monthFromName(month);
  return true;
}

// "%d/%d/%d %d:%d:%d", month first.
bool readNumericForm(std::string_view text, TextFields* f) {
  DateScanner s(text.data(), text.size());
  int month = 0;
  if (!s.number(&month) || !s.literal('/') || !s.number(&f->day) || !s.literal('/') ||
      !s.number(&f->year) || !s.number(&f->hour) || !s.literal(':') || !s.number(&f->minute) ||
      !s.literal(':') || !s.number(&f->second))
    return false;
  // Keeps the four bits packDate has for a month: 13 stays 13, 17 becomes 1.
  f->month = month & 15;
  return true;
}

}  // namespace

bool readDateText(std::string_view text, DateFields* fields) {
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  if (text.empty()) return false;
  TextFields f;
  // The form with seconds must come before the one without, which ignores whatever follows the
  // minute and would turn 02:34:56 into 02:34:00. A leading weekday fails both at the day number,
  // so the third try skips one word.
  if (!readNamedForm(text, false, true, &f) && !readNamedForm(text, false, false, &f) &&
      !readNamedForm(text, true, false, &f) && !readNumericForm(text, &f))
    return false;
  int years;
  // Full years count from 1980, so 2024 gives 44. Below 80 means 20xx: 5 gives 25, which is 2005.
  // The rest count from 1900: 99 gives 19, and 124 gives 44 again.
  if (f.year >= 1980) years = f.year - 1980;
  else if (f.year < 80) years = f.year + 20;
  else years = f.year - 80;
  *fields = DateFields{f.day, f.month, years, f.hour, f.minute, f.second};
  return true;
}

// Day 31 passes in any month, February included; years 127 is 2107, the last that seven bits hold.
bool isInRange(const DateFields& f) {
  return f.day >= 1 && f.day <= 31 && f.month >= 1 && f.month <= 12 && f.years >= 0 && f.years <= 127 &&
         f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.second >= 0 && f.second <= 59;
}

PackedDateTime packDate(const DateFields& f) {
  auto bits = [](int v, unsigned mask) { return static_cast<unsigned>(v) & mask; };
  PackedDateTime d;
  // 15 March 2024 gives 15 + (3 << 5) + (44 << 9) = 22639. Seconds are halved to fit five bits, so
  // 31 is stored as 15 and unpacks as 30.
  d.iDate = static_cast<uint16_t>(bits(f.day, 31) | (bits(f.month, 15) << 5) | (bits(f.years, 127) << 9));
  d.iTime = static_cast<uint16_t>(bits(f.second / 2, 31) | (bits(f.minute, 63) << 5) | (bits(f.hour, 31) << 11));
  return d;
}

DateFields unpackDate(PackedDateTime d) {
  return DateFields{d.iDate & 31, (d.iDate >> 5) & 15, d.iDate >> 9, d.iTime >> 11, (d.iTime >> 5) & 63,
                    (d.iTime & 31) * 2};
}

// An empty field is filled with the current time as text, though the result is still false with
// the default date; unreadable text stays as it was.
bool parseDateText(char field[kDateTextSize], PackedDateTime* packed) {
  size_t n = strnlen(field, kDateTextSize);
  if (n == 0) {
    formatDateText(0, field);
    *packed = kDefaultPackedDate;
    return false;
  }
  DateFields f;
  if (!readDateText(std::string_view(field, n), &f)) {
    *packed = kDefaultPackedDate;
    return false;
  }
  *packed = packDate(f);
  return true;
}

void formatDateText(std::time_t t, char field[kDateTextSize]) {
  Env& env = Env::get();
  LocalTime lt = env.localTime(t == 0 ? env.now() : t);
  int month = lt.month >= 1 && lt.month <= 12 ? lt.month : 1;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d %s %02d  %02d:%02d:%02d", lt.day % 100, kMonthNames[month - 1],
                ((lt.year % 100) + 100) % 100, lt.hour % 100, lt.minute % 100, lt.second % 100);
  // Clearing first leaves NULs after the text, and the copy stops one short so the last byte is
  // always NUL.
  std::memset(field, 0, kDateTextSize);
  std::memcpy(field, buf, strnlen(buf, kDateTextSize - 1));
}

PackedDateTime packTime(std::time_t t) {
  Env& env = Env::get();
  LocalTime lt = env.localTime(t == 0 ? env.now() : t);
  return packDate(DateFields{lt.day, lt.month, lt.year < 1980 ? 0 : lt.year - 1980, lt.hour, lt.minute, lt.second});
}

void stampNewMessage(MsgHeader* header, std::time_t t) {
  // The clock is read once here, so that text and packed date cannot fall on different seconds.
  if (t == 0) t = Env::get().now();
  formatDateText(t, header->iDateText);
  header->iDateWritten = packTime(t);
  header->iDateArrived = header->iDateWritten;
}

const char* currentWeekdayAbbrev() {
  Env& env = Env::get();
  int wd = env.localTime(env.now()).weekday;
  return weekdayLetters(wd >= 0 && wd <= 6 ? wd : 0);
}

}  // namespace qv
