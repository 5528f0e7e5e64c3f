#include "config/switches.h"

#include <cstdarg>
#include <cstdio>

#include "config/words.h"
#include "log/log.h"

namespace qv {

namespace {

struct SwitchEntry {
  const char* text;
  size_t length;
  Switch sw;
};

// Tried in this order; the first entry that is a prefix of the word decides,
// so the longer switches stand before the shorter ones they begin with.
const SwitchEntry kSwitches[] = {
    {"-alnkpwd:", 9, Switch::kAreaFixPassword},
    {"-insec", 6, Switch::kInsecure},
    {"-pwd:", 5, Switch::kPassword},
    {"-lr", 3, Switch::kReadLevel},
    {"-lw", 3, Switch::kWriteLevel},
    {"-l", 2, Switch::kLevel},
    {"-g", 2, Switch::kGroup},
    {"-p", 2, Switch::kOwnAddress},
    {"-+", 2, Switch::kPlus},
    {"-x", 2, Switch::kReadOnly},
    {"-!", 2, Switch::kBang},
    {"-$d", 3, Switch::kRetentionDays},
    {"-$m", 3, Switch::kMaxMessages},
    {"-kp", 3, Switch::kKeepResponses},
    {"-kq", 3, Switch::kDeleteRequests},
    {"-$s", 3, Switch::kSkipMessages},
    {"-$", 2, Switch::kSquish},
    {"-create", 7, Switch::kCreate},
    {"HPFS", 4, Switch::kHpfs},
    {"FAT", 3, Switch::kFat},
    {"CHKSUM", 6, Switch::kChksum},
    // Written back with an area's description; read on area lines only.
    {"-d", 2, Switch::kDescription},
};

uint16_t number16(const char* text) { return static_cast<uint16_t>(readNumber(text)); }

void insertAddress(NetAddrTree& set, const NetAddr& addr) { set.insert(std::make_unique<NetAddr>(addr)); }

}  // namespace

Switch lookupSwitch(std::string_view word, bool areaLine) {
  // Most words of a line are addresses: they start with none of the
  // table's first letters.
  if (word.empty()) return Switch::kNone;
  char first = upperAscii(word[0]);
  if (first != '-' && first != 'H' && first != 'F' && first != 'C') return Switch::kNone;
  for (const SwitchEntry& e : kSwitches) {
    if (e.sw == Switch::kDescription && !areaLine) continue;
    if (startsWithNoCase(word, std::string_view(e.text, e.length))) return e.sw;
  }
  return Switch::kNone;
}

size_t switchLength(Switch sw) {
  for (const SwitchEntry& e : kSwitches) {
    if (e.sw == sw) return e.length;
  }
  return 0;
}

void ConfigLine::say(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n >= static_cast<int>(sizeof buf)) {
    // A long word in a message: format once more into a buffer that fits.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    consolePrintf("%s", big.c_str());
  } else if (n > 0) {
    consolePrintf("%s", buf);
  }
  ++iMessages;
}

void readAreaLine(ConfigLine& line, AreaKind kind, std::string_view rest) {
  SystemConfig& cfg = line.cfg();
  if (kind == AreaKind::BAD && cfg.iBadArea) {
    line.say("%s (Line %d): BADAREA already defined\n", line.file(), line.line());
    return;
  }
  if (kind == AreaKind::DUPE && cfg.iDupeArea) {
    line.say("%s (Line %d): DUPEAREA already defined\n", line.file(), line.line());
    return;
  }
  std::string tag = nextWord(rest);
  std::string path = nextWord(rest);
  if (path.size() > Area::kMaxPath) {
    line.say("%s (Line %d): path too long\n", line.file(), line.line());
    return;
  }
  auto area = std::make_unique<Area>(tag);
  area->iKind = kind;
  area->iAka = cfg.iMainAddress;
  area->iBaseType = 1;
  area->iPath = path;

  // Plain links and -p complete each other; -+, -x and -! start from the own
  // address of the last accepted -p of the line.
  NetAddr shared;
  NetAddr origin;
  std::string word;
  while (takeWord(rest, &word)) {
    Switch sw = lookupSwitch(word, true);
    const char* value = word.c_str() + switchLength(sw);
    switch (sw) {
      case Switch::kOwnAddress:
        if (!shared.parse(value)) {
          line.say("%s (Line %d): Invalid Origin: '%s'\n", line.file(), line.line(), word.c_str());
        } else if (!cfg.isSystemAddress(shared)) {
          line.say("%s (Line %d): Not a system address: '%s'\n", line.file(), line.line(), word.c_str());
        } else {
          area->iAka = shared;
          origin = shared;
        }
        break;
      case Switch::kSquish: area->iBaseType = 2; break;
      case Switch::kRetentionDays: area->iRetentionDays = number16(value); break;
      case Switch::kMaxMessages: area->iMaxMessages = number16(value); break;
      case Switch::kSkipMessages: area->iSkipMessages = number16(value); break;
      case Switch::kReadLevel: area->iReadLevel = number16(value); break;
      case Switch::kWriteLevel: area->iWriteLevel = number16(value); break;
      case Switch::kLevel:
        area->iReadLevel = number16(value);
        area->iWriteLevel = area->iReadLevel;
        break;
      case Switch::kGroup: area->iGroup = upperAscii(value[0]); break;
      case Switch::kDescription: area->setDescription(value); break;
      case Switch::kPlus:
      case Switch::kReadOnly:
      case Switch::kBang: {
        NetAddr addr = origin;
        if (!addr.parse(value) || !addr.isValid()) {
          line.say("%s (Line %d): Invalid address: '%s'\n", line.file(), line.line(), word.c_str());
          break;
        }
        NetAddrTree& set = sw == Switch::kPlus       ? area->iPlusList
                           : sw == Switch::kReadOnly ? area->iReadOnlyLinks
                                                     : area->iBangList;
        insertAddress(set, addr);
        break;
      }
      default:
        // Link-only switches and the NewAreaMode words end up here too.
        if (!shared.parse(word)) {
          line.say("%s (Line %d): Invalid switch: '%s'\n", line.file(), line.line(), word.c_str());
        } else if (!shared.isValid()) {
          line.say("%s (Line %d): Invalid address: '%s'\n", line.file(), line.line(), word.c_str());
        } else {
          addLink(*area, shared);
        }
        break;
    }
  }

  switch (kind) {
    case AreaKind::ECHO: addArea(cfg.iEchoAreas, std::move(area)); break;
    case AreaKind::NET: addArea(cfg.iNetAreas, std::move(area)); break;
    case AreaKind::LOCAL: addArea(cfg.iLocalAreas, std::move(area)); break;
    case AreaKind::BAD: cfg.iBadArea = std::move(area); break;
    case AreaKind::DUPE: cfg.iDupeArea = std::move(area); break;
  }
}

void readLinkLine(ConfigLine& line, Node& node, std::string_view rest) {
  SystemConfig& cfg = line.cfg();
  // Only an -insec on the link's latest Node line leaves the check off.
  node.iPacketPasswordCheck = true;
  std::string word;
  while (takeWord(rest, &word)) {
    Switch sw = lookupSwitch(word, false);
    const char* value = word.c_str() + switchLength(sw);
    switch (sw) {
      case Switch::kPassword:
        if (node.iPacketPassword.empty()) {
          node.setPacketPassword(value);
          node.setAreaFixPassword(value);
        } else {
          line.say("%s (Line %d): check passwords for node %s\n", line.file(), line.line(),
                   node.iAddress.toString().c_str());
          node.setAreaFixPassword(value);
        }
        break;
      case Switch::kAreaFixPassword: node.setAreaFixPassword(value); break;
      case Switch::kOwnAddress: {
        NetAddr addr;
        if (!addr.parse(value)) {
          line.say("%s (Line %d): Invalid address: '%s'\n", line.file(), line.line(), word.c_str());
        } else if (!cfg.isSystemAddress(addr)) {
          line.say("%s (Line %d): Not a system address: '%s'\n", line.file(), line.line(), word.c_str());
        } else {
          node.iOwnAddress = addr;
        }
        break;
      }
      case Switch::kLevel: node.iLevel = number16(value); break;
      case Switch::kGroup: node.setGroups(value); break;
      case Switch::kCreate: node.iMayCreateAreas = true; break;
      case Switch::kInsecure: node.iPacketPasswordCheck = false; break;
      case Switch::kKeepResponses: node.iKeepResponses = true; break;
      case Switch::kDeleteRequests: node.iDeleteRequests = true; break;
      default:
        line.say("%s (Line %d): Invalid switch: '%s'\n", line.file(), line.line(), word.c_str());
        break;
    }
  }
}

namespace {

// A tag or path as one word: quotes cannot be written inside a word, and a
// word that is empty or holds a space goes between double quotes.
void appendWord(std::string& out, const std::string& text) {
  std::string word;
  word.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\'') continue;
    word.push_back(c < 0x20 || c == 0xFF ? ' ' : ch);
  }
  if (word.empty() || word.find(' ') != std::string::npos) {
    out += '"';
    out += word;
    out += '"';
  } else {
    out += word;
  }
  out += ' ';
}

void appendDecimal(std::string& out, unsigned value) {
  char buf[12];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

void appendNumber(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  appendDecimal(out, value);
  out += ' ';
}

// The relative form of addr against ref, appended without building a string
// of its own: thousands of areas with their links are written at every end
// of a run. The same text as NetAddr::toRelativeString.
void appendRelative(std::string& out, const NetAddr& addr, const NetAddr& ref) {
  if (addr.iZone != ref.iZone || addr.hasWildcard()) {
    out += addr.toString();
    return;
  }
  if (addr.iNet != ref.iNet) {
    appendDecimal(out, addr.iNet);
    out += '/';
    appendDecimal(out, addr.iNode);
  } else if (addr.iNode != ref.iNode || addr.iPoint == 0) {
    appendDecimal(out, addr.iNode);
  }
  if (addr.iPoint != 0) {
    out += '.';
    appendDecimal(out, addr.iPoint);
  }
}

void appendSet(std::string& out, const char* prefix, const NetAddrTree& set, const NetAddr& ref) {
  for (NetAddrTreeIterator it(set); it.valid(); it.next()) {
    out += prefix;
    appendRelative(out, *it.current(), ref);
    out += ' ';
  }
}

}  // namespace

std::string areaLine(const Area& area) {
  std::string out;
  appendAreaLine(out, area);
  return out;
}

void appendAreaLine(std::string& out, const Area& area) {
  out.reserve(out.size() + 64 + area.iTag.size() + area.iPath.size() + 12 * area.iLinks.count());
  out += areaKindName(area.iKind);
  out += "AREA ";
  appendWord(out, area.iTag);
  appendWord(out, area.iPath);
  if (area.iBaseType == 2) out += "-$ ";
  if (area.iRetentionDays != 0) appendNumber(out, "-$d", area.iRetentionDays);
  if (area.iMaxMessages != 0) {
    appendNumber(out, "-$m", area.iMaxMessages);
    appendNumber(out, "-$s", area.iSkipMessages);
  }
  out += "-p";
  out += area.iAka.toString();
  out += ' ';
  if (!area.iDescription.empty()) {
    out += "-d\"";
    for (char ch : area.iDescription) {
      unsigned char c = static_cast<unsigned char>(ch);
      // A quote inside would end the word early and swallow the links.
      if (c == '"' || c == '\'') continue;
      out.push_back(c < 0x20 || c == 0xFF ? ' ' : ch);
    }
    out += "\" ";
  }
  if (area.iReadLevel == area.iWriteLevel) {
    if (area.iReadLevel != 0) appendNumber(out, "-l", area.iReadLevel);
  } else {
    if (area.iReadLevel != 0) appendNumber(out, "-lr", area.iReadLevel);
    if (area.iWriteLevel != 0) appendNumber(out, "-lw", area.iWriteLevel);
  }
  if (area.iGroup != 0) {
    out += "-g";
    out += upperAscii(area.iGroup);
    out += ' ';
  }
  appendSet(out, "-+", area.iPlusList, area.iAka);
  appendSet(out, "-x", area.iReadOnlyLinks, area.iAka);
  appendSet(out, "-!", area.iBangList, area.iAka);
  NetAddr ref = area.iAka;
  bool refHeld = true;
  for (NetAddrTreeIterator it(area.iLinks); it.valid(); it.next()) {
    const NetAddr& addr = *it.current();
    // After an address the reader could not take, it no longer holds the
    // reference the writer holds, so the next one goes in full.
    if (refHeld) {
      appendRelative(out, addr, ref);
    } else {
      out += addr.toString();
    }
    out += ' ';
    refHeld = addr.isValid();
    if (refHeld) ref = addr;
  }
  out += '\n';
}

bool writeAreaLine(const Area& area, File* file) {
  if (!file) return true;
  std::string text = areaLine(area);
  return file->write(text.data(), text.size());
}

}  // namespace qv
