// Archivers: running a configured archiver command, and recognising a
// bundle's archiver by its signature.
#pragma once

#include <cstddef>
#include <string>

#include "config/archiver.h"
#include "platform/status.h"

namespace qv {

struct SystemConfig;

// The longest command line that is run; a longer one is refused, not cut.
constexpr size_t kMaxCommandLine = 1023;

// Expands an archiver template for /bin/sh: "%a" is the archive, "%f" the
// file, "%%" one '%'; a '%' before anything else stays with that character,
// a '%' at the end stays. Each value reaches the command as literal text
// whatever it holds: outside quotes as one single-quoted word, inside a
// single-quoted stretch of the template with each ' written as '\'', inside
// a double-quoted one as a single-quoted piece between the two halves. A
// relative value starting with '-' gets "./" first, so it is never taken
// for an option; an empty value inserts nothing. After a backslash outside
// single quotes a '%' is the shell's, not ours. False, with *line empty,
// when the result is longer than kMaxCommandLine.
bool expandArchiverCommand(const std::string& tmpl, const std::string& archive, const std::string& file,
                           std::string* line);

// Expands tmpl and runs it through the command processor in workDir (the
// current directory when empty). Not ok when the line is too long (it is not
// run), when the command cannot be started or is killed, or when it exits
// with a status other than 0; the message names the archive.
Status runArchiverCommand(const std::string& tmpl, const std::string& archive, const std::string& file,
                          const std::string& workDir = std::string());

// The first archiver, in name order, whose signature stands at its offset
// in the file at path. A definition without a signature (no IDENT, length 0)
// or with a negative offset matches nothing; neither does a file that ends
// before the signature does, nor one that is no regular file.
const ArchiverDef* findArchiverFor(const ArchiverList& archivers, const std::string& path);
const ArchiverDef* findArchiverFor(const SystemConfig& cfg, const std::string& path);

}  // namespace qv
