// The names of a Squish base's files, which other programs open too. A base
// BASE is BASE.sqd and BASE.sqi, each found in lower or upper case and made
// in lower case. Beside them lie files of our own: the journal, what a pack
// writes and keeps, and a serial file an earlier qvbase kept.
#pragma once

#include <string>

namespace qv {

// The data file and the index of base: BASE.sqd and BASE.sqi, or in upper
// case BASE.SQD and BASE.SQI.
std::string sqdPathOf(const std::string& base, bool upper = false);
std::string sqiPathOf(const std::string& base, bool upper = false);

// The journal beside a data file: BASE.sqj, or BASE.SQJ beside BASE.SQD.
std::string journalPathFor(const std::string& sqdPath);

// A file written whole before it takes the name of file (a pack's new
// files, a new base's data file): file.new, the suffix in lower case.
std::string newPathFor(const std::string& file);
// The old file a pack keeps under a second name until both new ones are
// in: file.bak.
std::string oldPathFor(const std::string& file);
// The index built again from the message chain, before it takes the name
// of the index sqiPath: sqiPath.qvtmp.
std::string rebuiltIndexPathFor(const std::string& sqiPath);

// The MSGID serial an earlier qvbase kept beside a Squish base: BASE.qvid.
std::string oldSerialPathOf(const std::string& base);

}  // namespace qv
