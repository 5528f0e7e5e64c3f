#include "config/arealine.h"

#include <charconv>
#include <memory>

#include "config/switches.h"
#include "config/words.h"

namespace qv {

namespace {

void insertAddress(NetAddrTree& set, const NetAddr& addr) { set.insert(std::make_unique<NetAddr>(addr)); }

// A refused word, as it stood, for the written line. A quote left open ran
// to the end of the line; it is closed here, so that in the written line it
// swallows nothing after it and still reads as the same word.
void appendRefused(std::string& out, std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (!out.empty()) out += ' ';
  out += raw;
  size_t quotes = 0;
  for (char c : raw) {
    if (c == '"' || c == '\'') ++quotes;
  }
  if (quotes % 2 != 0) out += '"';
}

}  // namespace

AreaLineResult readAreaLine(ConfigLine& line, AreaKind kind, std::string_view rest) {
  SystemConfig& cfg = line.cfg();
  AreaLineResult result;
  if (kind == AreaKind::BAD && cfg.iBadArea) {
    line.say("%s (Line %d): BADAREA already defined\n", line.file(), line.line());
    return result;
  }
  if (kind == AreaKind::DUPE && cfg.iDupeArea) {
    line.say("%s (Line %d): DUPEAREA already defined\n", line.file(), line.line());
    return result;
  }
  std::string tag = nextWord(rest);
  std::string path = nextWord(rest);
  if (path.size() > Area::kMaxPath) {
    line.say("%s (Line %d): path too long\n", line.file(), line.line());
    return result;
  }
  auto area = std::make_unique<Area>(tag);
  area->iKind = kind;
  area->iAka = cfg.iMainAddress;
  area->iBaseType = BaseType::kMsg;
  area->iPath = path;

  // Plain links and -p complete each other; -+, -x and -! start from the own
  // address of the last accepted -p of the line.
  NetAddr shared;
  NetAddr origin;
  std::string word;
  std::string_view span;
  while (takeWord(rest, &word, &span)) {
    Switch sw = lookupSwitch(word, true);
    const char* value = word.c_str() + switchLength(sw);
    int messagesBefore = line.messages();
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
      case Switch::kSquish: area->iBaseType = BaseType::kSquish; break;
      case Switch::kRetentionDays: area->iRetentionDays = readNumber16(value); break;
      case Switch::kMaxMessages: area->iMaxMessages = readNumber16(value); break;
      case Switch::kSkipMessages: area->iSkipMessages = readNumber16(value); break;
      case Switch::kReadLevel: area->iReadLevel = readNumber16(value); break;
      case Switch::kWriteLevel: area->iWriteLevel = readNumber16(value); break;
      case Switch::kLevel:
        area->iReadLevel = readNumber16(value);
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
    if (line.messages() != messagesBefore) appendRefused(result.iRefusedWords, line.rawOf(span));
  }

  Area* filed = area.get();
  AreaList* list = kind == AreaKind::ECHO   ? &cfg.iEchoAreas
                   : kind == AreaKind::NET   ? &cfg.iNetAreas
                   : kind == AreaKind::LOCAL ? &cfg.iLocalAreas
                                             : nullptr;
  if (!list) {
    (kind == AreaKind::BAD ? cfg.iBadArea : cfg.iDupeArea) = std::move(area);
    result.iArea = filed;
  } else if (list->insertOrKeep(area)) {
    result.iArea = filed;
  } else {
    result.iTaken = std::move(area);
  }
  return result;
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

void appendNumber(std::string& out, const char* prefix, unsigned value) {
  char buf[12];
  out += prefix;
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  out += ' ';
}

void appendSet(std::string& out, const char* prefix, const NetAddrTree& set, const NetAddr& ref) {
  for (NetAddrTreeIterator it(set); it.valid(); it.next()) {
    out += prefix;
    it.current()->appendRelativeTo(out, ref);
    out += ' ';
  }
}

}  // namespace

std::string areaLine(const Area& area, std::string_view refusedWords) {
  std::string out;
  appendAreaLine(out, area, refusedWords);
  return out;
}

void appendAreaLine(std::string& out, const Area& area, std::string_view refusedWords) {
  out.reserve(out.size() + 64 + area.iTag.size() + area.iPath.size() + refusedWords.size() +
              12 * area.iLinks.count());
  out += areaKindName(area.iKind);
  out += "AREA ";
  appendWord(out, area.iTag);
  appendWord(out, area.iPath);
  // Before any -p, where the address references are still 0:0/0.0 as they
  // were: a refused word is refused again, and a partial address such as
  // 240/5 can never become a valid link.
  if (!refusedWords.empty()) {
    out += refusedWords;
    out += ' ';
  }
  if (area.iBaseType == BaseType::kSquish) out += "-$ ";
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
      addr.appendRelativeTo(out, ref);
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
