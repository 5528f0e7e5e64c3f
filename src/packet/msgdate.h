// Message dates: the packed date and time of a message header, the 20-byte
// date text of a packed message, and the weekday abbreviations of bundles.
#pragma once

#include <ctime>

#include "msgbase/msgheader.h"

namespace qv {

// 1 January 1980, 00:00:00: what a date text that cannot be read gives.
constexpr PackedDateTime kDefaultPackedDate{0x0021, 0};

// English month names, January first, for reading and writing date texts.
extern const char* const kMonthNames[12];
// Bundle-name weekday abbreviations, Sunday first.
extern const char* const kWeekdayAbbrevs[7];

// Fills *packed from the date text in field (kDateTextSize bytes; the text
// ends at its first NUL or at the end of the field, whichever comes first).
// The forms, tried in order: "05 Mar 98  14:03:27", "05 Mar 98 14:03",
// "Thu 05 Mar 98 14:03", "03/05/98 14:03:27". A text that fits none gives
// the default date and stays as it is; an empty text gets the current time
// written into it and also gives the default date. False when the text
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
