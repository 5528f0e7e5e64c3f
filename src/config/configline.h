// The configuration line being read: where it stands, for messages, how
// many messages it gave, and its text as it stood in the file.
#pragma once

#include <string>
#include <string_view>

#include "config/sysconfig.h"

namespace qv {

// The line being read, for messages: every message a reader prints for the
// line is counted, so that a refused area line can be kept. The readers
// work on the cleaned text (cleanLine); raw is the same line as it stood in
// the file, byte for byte as long.
class ConfigLine {
 public:
  ConfigLine(SystemConfig& cfg, const std::string& file, int line, std::string_view raw, std::string_view text)
      : iCfg(cfg), iFile(file), iLine(line), iRaw(raw), iText(text) {}

  SystemConfig& cfg() { return iCfg; }
  const char* file() const { return iFile.c_str(); }
  int line() const { return iLine; }
  int messages() const { return iMessages; }
  // Prints on the console and counts.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A piece of the cleaned text as it stood in the file (quotes as they
  // were written). The piece must lie within the cleaned text.
  std::string_view rawOf(std::string_view piece) const {
    return iRaw.substr(static_cast<size_t>(piece.data() - iText.data()), piece.size());
  }

 private:
  SystemConfig& iCfg;
  const std::string& iFile;
  int iLine;
  int iMessages = 0;
  std::string_view iRaw;
  std::string_view iText;
};

}  // namespace qv
