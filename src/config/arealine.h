// Area lines: the reader of their switches into an area record, and the
// writer that puts an area back into the same syntax.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/areas.h"
#include "config/configline.h"
#include "platform/env.h"

namespace qv {

// What an area line gave.
struct AreaLineResult {
  // The area it defined, as filed; null when it defined none (skipped whole,
  // or a tag defined before).
  Area* iArea = nullptr;
  // The words it refused (each gave a message), as they stood in the file,
  // one space between.
  std::string iRefusedWords;
  // The area it read when its tag was filed before, handed back unfiled.
  std::unique_ptr<Area> iTaken;
};

// Reads the rest of an area line (after its keyword) into a new area of the
// kind and files it: the echo, net or local list, or the bad or dupe area.
AreaLineResult readAreaLine(ConfigLine& line, AreaKind kind, std::string_view rest);

// One area line in the syntax the area-line reader takes, newline included.
// refusedWords (what AreaLineResult kept) go right after the path.
std::string areaLine(const Area& area, std::string_view refusedWords = {});
// The same, appended to out.
void appendAreaLine(std::string& out, const Area& area, std::string_view refusedWords = {});
// Writes areaLine to file; nothing when there is no file. False when the
// write failed.
bool writeAreaLine(const Area& area, File* file);

}  // namespace qv
