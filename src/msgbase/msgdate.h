// Message dates: the packed date and time of a message header, the 20-byte
// date text of a packed message or a *.MSG header, and the weekday
// abbreviations of bundles.
#pragma once

#include <ctime>
#include <string_view>

#include "msgbase/msgheader.h"

namespace qv {

// 1 January 1980, 00:00:00: what a date text that cannot be read gives.
constexpr PackedDateTime kDefaultPackedDate{0x0021, 0};

// English month names, January first, for reading and writing date texts.
extern const char* const kMonthNames[12];
// Bundle-name weekday abbreviations, Sunday first.
extern const char* const kWeekdayAbbrevs[7];

// A date as its parts: what a date text says before it is packed, or what a
// packed date holds. Years count from 1980.
struct DateFields {
  int day = 1, month = 1, years = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const DateFields&) const = default;
};

// Reads a date text; it ends at its first NUL or at the end of text. The
// forms, tried in order: "05 Mar 98  14:03:27", "05 Mar 98 14:03",
// "Thu 05 Mar 98 14:03", "03/05/98 14:03:27". A month word that is none of
// the twelve names reads as January. Two-digit years: 80 to 99 are 1980 to
// 1999, below 80 the 2000s; a four-digit year from 1980 on is what it says.
// False when the text fits no form; *fields is then left as it was.
bool readDateText(std::string_view text, DateFields* fields);

// Every part within its calendar range (day 1 to 31, month 1 to 12, hour
// below 24, minute and second below 60) and the year one that packs (1980 to
// 2107).
bool isInRange(const DateFields& fields);

// The packed form; each part keeps only the bits its field has.
PackedDateTime packDate(const DateFields& fields);
DateFields unpackDate(PackedDateTime packed);

// A packed message's date: fills *packed from the date text in field
// (kDateTextSize bytes, read as readDateText does). A text that fits no form
// gives the default date and stays as it is; an empty text gets the current
// time written into it and also gives the default date. False when the text
// fitted no form (the empty text included).
bool parseDateText(char field[kDateTextSize], PackedDateTime* packed);

// The date text of a moment in the form the system writes,
// "05 Mar 98  14:03:27" (19 characters, two spaces before the time, as
// fixed-column readers expect), NUL-padded to the field.
void formatDateText(std::time_t t, char field[kDateTextSize]);

// The packed local time of t (0 meaning now).
PackedDateTime packTime(std::time_t t);

// Gives a new message its dates: the date text and date written from t
// (0 meaning now), date arrived a copy of date written.
void stampNewMessage(MsgHeader* header, std::time_t t);

// The abbreviation of the current local weekday ("Mo" for a Monday).
const char* currentWeekdayAbbrev();

}  // namespace qv
