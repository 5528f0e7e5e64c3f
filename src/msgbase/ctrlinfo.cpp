#include "msgbase/ctrlinfo.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "addr/netaddr.h"

namespace qv {
namespace {

constexpr char kSoh = '\x01';

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

bool startsWith(std::string_view s, size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && s.compare(at, prefix.size(), prefix) == 0;
}

// Calls f(lineWithoutSoh) for each line of control information. Text before
// the first 0x01 (a sloppy writer's) counts as a line of its own.
template <typename F>
void forEachLine(std::string_view control, F f) {
  size_t pos = 0;
  if (!control.empty() && control[0] == kSoh) pos = 1;
  else if (control.empty()) return;
  for (;;) {
    size_t end = control.find(kSoh, pos);
    if (end == std::string_view::npos) {
      f(control.substr(pos));
      return;
    }
    f(control.substr(pos, end - pos));
    pos = end + 1;
  }
}

// The next word of s from *pos on, spaces before it skipped.
std::string_view nextWord(std::string_view s, size_t* pos) {
  while (*pos < s.size() && s[*pos] == ' ') ++*pos;
  size_t start = *pos;
  while (*pos < s.size() && s[*pos] != ' ') ++*pos;
  return s.substr(start, *pos - start);
}

// An address of an INTL line: zone:net/node written in full (against
// 0:0/0.0 only the full form gives a valid address). A point some writers
// add is not the line's to say and is passed over.
bool parseIntlAddress(std::string_view word, NetAddr* a) {
  NetAddr parsed;
  if (!parsed.parse(std::string(word)) || !parsed.isValid()) return false;
  *a = parsed;
  return true;
}

// The point number of an FMPT or TOPT line: the whole rest is one decimal
// number of at most 16 bits (spaces around it allowed).
bool parsePointLine(std::string_view rest, uint16_t* point) {
  size_t pos = 0;
  std::string_view word = nextWord(rest, &pos);
  if (word.empty() || !nextWord(rest, &pos).empty()) return false;
  uint32_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 0xFFFF) return false;
  }
  *point = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

void splitControlInfo(std::string_view raw, std::string* control, std::string* body) {
  size_t n = raw.find('\0');
  if (n != std::string_view::npos) raw = raw.substr(0, n);
  n = raw.size();
  control->clear();
  size_t bodyStart = 0;
  size_t look = 0;
  while (look < n && isLineEnd(raw[look])) ++look;
  while (look < n && (raw[look] == kSoh || startsWith(raw, look, "AREA:"))) {
    size_t start = raw[look] == kSoh ? look + 1 : look;
    size_t end = start;
    while (end < n && !isLineEnd(raw[end])) ++end;
    control->push_back(kSoh);
    control->append(raw.substr(start, end - start));
    size_t p = end;
    if (p < n) {
      // CR LF and LF CR are one line end.
      if (p + 1 < n && isLineEnd(raw[p + 1]) && raw[p + 1] != raw[p]) p += 2;
      else p += 1;
    }
    bodyStart = p;
    look = p;
    while (look < n && isLineEnd(raw[look])) ++look;
  }
  body->assign(raw.substr(bodyStart));
}

void appendPacketControl(std::string_view control, std::string* out) {
  out->reserve(out->size() + control.size() + 16);
  forEachLine(control, [&](std::string_view line) {
    if (!startsWith(line, 0, "AREA:")) out->push_back(kSoh);
    out->append(line);
    out->push_back('\r');
  });
}

std::string toPacketControl(std::string_view control) {
  std::string out;
  appendPacketControl(control, &out);
  return out;
}

bool findControlLine(std::string_view control, std::string_view name, std::string* line) {
  line->clear();
  for (size_t i = control.find(kSoh); i != std::string_view::npos; i = control.find(kSoh, i + 1)) {
    if (!startsWith(control, i + 1, name)) continue;
    size_t end = i + 1;
    while (end < control.size() && control[end] != kSoh && control[end] != '\r') ++end;
    line->assign(control.substr(i + 1, end - i - 1));
    return true;
  }
  return false;
}

void removeControlLine(std::string* control, std::string_view name) {
  if (name.empty() || control->find(name) == std::string::npos) return;
  // Closed up in place: what stays only moves towards the front, never
  // past the line being looked at, so the lines still to come are whole.
  std::string& c = *control;
  size_t kept = 0;
  bool leading = !c.empty() && c[0] != kSoh;
  forEachLine(std::string_view(c), [&](std::string_view line) {
    bool first = leading;
    leading = false;
    if (!first && startsWith(line, 0, name)) return;
    if (!first) c[kept++] = kSoh;
    if (!line.empty()) std::memmove(c.data() + kept, line.data(), line.size());
    kept += line.size();
  });
  c.resize(kept);
}

void completeAddresses(std::string_view control, RawAddr* orig, RawAddr* dest) {
  forEachLine(control, [&](std::string_view line) {
    if (startsWith(line, 0, "INTL ")) {
      NetAddr d, o;
      size_t pos = 5;
      if (!parseIntlAddress(nextWord(line, &pos), &d) || !parseIntlAddress(nextWord(line, &pos), &o)) return;
      // A line naming other nodes came through a gateway.
      if (d.iNet != dest->iNet || d.iNode != dest->iNode || o.iNet != orig->iNet || o.iNode != orig->iNode) return;
      dest->iZone = d.iZone;
      orig->iZone = o.iZone;
    } else if (startsWith(line, 0, "FMPT")) {
      parsePointLine(line.substr(4), &orig->iPoint);
    } else if (startsWith(line, 0, "TOPT")) {
      parsePointLine(line.substr(4), &dest->iPoint);
    }
  });
}

std::string addressLines(const RawAddr& orig, const RawAddr& dest, uint16_t defaultZone, std::string_view control) {
  auto has = [&](std::string_view name) {
    std::string line;
    return findControlLine(control, name, &line);
  };
  uint16_t oz = orig.iZone ? orig.iZone : defaultZone, dz = dest.iZone ? dest.iZone : defaultZone;
  std::string out;
  char buf[32];
  if ((oz != defaultZone || dz != defaultZone) && !has("INTL")) {
    out += "\x01INTL " + NetAddr(dz, dest.iNet, dest.iNode, 0).toString() + " " +
           NetAddr(oz, orig.iNet, orig.iNode, 0).toString() + "\r";
  }
  if (orig.iPoint && !has("FMPT")) {
    std::snprintf(buf, sizeof buf, "\x01" "FMPT %u\r", orig.iPoint);
    out += buf;
  }
  if (dest.iPoint && !has("TOPT")) {
    std::snprintf(buf, sizeof buf, "\x01TOPT %u\r", dest.iPoint);
    out += buf;
  }
  return out;
}

}  // namespace qv
