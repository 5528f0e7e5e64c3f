// The configuration line being read: where it stands, for messages, and
// how many messages it gave.
#pragma once

#include <string>

#include "config/sysconfig.h"

namespace qv {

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

}  // namespace qv
