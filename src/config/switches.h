// The switches of area lines and link lines, their readers, and the writer
// that puts an area back into the same syntax.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/areas.h"
#include "config/nodes.h"
#include "config/sysconfig.h"
#include "platform/env.h"

namespace qv {

enum class Switch {
  kNone,
  kAreaFixPassword,  // -alnkpwd:
  kInsecure,         // -insec
  kPassword,         // -pwd:
  kReadLevel,        // -lr
  kWriteLevel,       // -lw
  kLevel,            // -l
  kGroup,            // -g
  kOwnAddress,       // -p
  kPlus,             // -+
  kReadOnly,         // -x
  kBang,             // -!
  kRetentionDays,    // -$d
  kMaxMessages,      // -$m
  kKeepResponses,    // -kp
  kDeleteRequests,   // -kq
  kSkipMessages,     // -$s
  kSquish,           // -$
  kCreate,           // -create
  kHpfs,             // HPFS
  kFat,              // FAT
  kChksum,           // CHKSUM
  kDescription,      // -d, area lines only
};

// The first entry of the switch table that is a prefix of word (ASCII case
// ignored). The description switch is looked for on area lines only.
Switch lookupSwitch(std::string_view word, bool areaLine);
// How many characters of the word the switch itself takes.
size_t switchLength(Switch sw);

// The line being read, for messages: every message a reader prints for the
// line is counted, so that a refused area line can be kept.
class ConfigLine {
 public:
  ConfigLine(SystemConfig& cfg, const std::string& file, int line) : iCfg(cfg), iFile(file), iLine(line) {}

  SystemConfig& cfg() { return iCfg; }
  const char* file() const { return iFile.c_str(); }
  int line() const { return iLine; }
  int messages() const { return iMessages; }
  // Prints on the console and counts.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  SystemConfig& iCfg;
  const std::string& iFile;
  int iLine;
  int iMessages = 0;
};

// Reads the rest of an area line (after its keyword) into a new area of the
// kind and files it: the echo, net or local list, or the bad or dupe area.
void readAreaLine(ConfigLine& line, AreaKind kind, std::string_view rest);

// Applies the switches of a Node line (the rest after its address).
void readLinkLine(ConfigLine& line, Node& node, std::string_view rest);

// One area line in the syntax the area-line reader takes, newline included.
std::string areaLine(const Area& area);
// The same, appended to out.
void appendAreaLine(std::string& out, const Area& area);
// Writes areaLine to file; nothing when there is no file. False when the
// write failed.
bool writeAreaLine(const Area& area, File* file);

}  // namespace qv
