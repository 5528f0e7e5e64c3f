/*
 * Builds the paths of a base's files and their companions by changing text alone, without looking
 * at the disk.
 */
#include "msgbase/squishnames.h"

namespace qv {

std::string sqdPathOf(const std::string& base, bool upper) { return base + (upper ? ".SQD" : ".sqd"); }

std::string sqiPathOf(const std::string& base, bool upper) { return base + (upper ? ".SQI" : ".sqi"); }

// Swaps the last four characters, whatever they are: "A.SQD" gives "A.SQJ", and any ending but
// ".SQD" gives ".sqj".
std::string journalPathFor(const std::string& sqdPath) {
  std::string p = sqdPath;
  if (p.size() >= 4) p.resize(p.size() - 4);
  bool upper = sqdPath.size() >= 4 && sqdPath.compare(sqdPath.size() - 4, 4, ".SQD") == 0;
  return p + (upper ? ".SQJ" : ".sqj");
}

std::string newPathFor(const std::string& file) { return file + ".new"; }

std::string oldPathFor(const std::string& file) { return file + ".bak"; }

std::string rebuiltIndexPathFor(const std::string& sqiPath) { return sqiPath + ".qvtmp"; }

std::string oldSerialPathOf(const std::string& base) { return base + ".qvid"; }

}  // namespace qv
