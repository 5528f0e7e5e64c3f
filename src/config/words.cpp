/*
 * Cuts a configuration line into words and numbers. cleanLine has to run first, because takeWord
 * separates only at spaces and quotes only with single quotes; each takeWord call then moves rest
 * past what it read.
 */
#include "config/words.h"

namespace qv {

void cleanLine(std::string& line) {
  for (char& ch : line) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0xFF) {
      ch = ' ';
    } else if (c == '"') {
      ch = '\'';
    }
  }
}

bool takeWord(std::string_view& rest, std::string* word) {
  word->clear();
  size_t i = 0;
  while (i < rest.size() && rest[i] == ' ') ++i;
  if (i == rest.size()) {
    rest = rest.substr(i);
    return false;
  }
  // The common word holds no quote: taken whole.
  size_t end = i;
  while (end < rest.size() && rest[end] != ' ' && rest[end] != '\'') ++end;
  if (end == rest.size() || rest[end] == ' ') {
    word->assign(rest.data() + i, end - i);
    rest = rest.substr(end);
    return true;
  }
  // For ab'c d'e this keeps ab, and the loop adds the rest to give abc de. An unclosed quote runs
  // to the end of the line; '' alone gives an empty word but still true.
  word->assign(rest.data() + i, end - i);
  i = end;
  bool quoted = false;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      break;
    } else {
      word->push_back(c);
    }
  }
  rest = rest.substr(i);
  return true;
}

bool takeWord(std::string_view& rest, std::string* word, std::string_view* span) {
  size_t lead = rest.find_first_not_of(' ');
  // With only spaces left, start is the end of rest, so the span comes out empty.
  const char* start = rest.data() + (lead == std::string_view::npos ? rest.size() : lead);
  bool taken = takeWord(rest, word);
  *span = std::string_view(start, static_cast<size_t>(rest.data() - start));
  return taken;
}

std::string nextWord(std::string_view& rest) {
  std::string word;
  takeWord(rest, &word);
  return word;
}

uint32_t readNumber(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  // -5 gives 4294967291, of which readNumber16 keeps 65531.
  return negative ? 0u - value : value;
}

}  // namespace qv
