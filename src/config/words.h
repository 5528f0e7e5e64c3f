// The pieces every configuration line is cut into: the line clean-up, words,
// and numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/textcase.h"

namespace qv {

// Bytes below 0x20 and the byte 0xFF become spaces, double quotes become
// single quotes; every other byte (0x80-0xFE included) stays as it is.
void cleanLine(std::string& line);

// Takes the next word off the front of rest: leading spaces skipped, then up
// to the next space outside single quotes; a quote toggles quoting and is
// dropped. False (word empty) when only spaces were left.
bool takeWord(std::string_view& rest, std::string* word);
// The same, and in *span the word as it stands in rest, quotes included.
bool takeWord(std::string_view& rest, std::string* word, std::string_view* span);
// The next word, empty when there is none.
std::string nextWord(std::string_view& rest);

// A decimal number: optional white space and sign, then digits up to the
// first non-digit; no digits give 0. Read as unsigned 32 bits, so a long
// digit run wraps instead of overflowing; a minus sign negates modulo 2^32.
uint32_t readNumber(const char* text);
// The same, kept modulo 65536 (levels, days, counts of messages).
inline uint16_t readNumber16(const char* text) { return static_cast<uint16_t>(readNumber(text)); }

}  // namespace qv
