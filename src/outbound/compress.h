// Archivers: running a configured archiver command, recognising a bundle's
// archiver by its signature, and the names of outbound mail bundles.
#pragma once

#include <cstddef>
#include <string>

#include "addr/netaddr.h"
#include "addr/outnames.h"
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

// The bundle name for link with this weekday (0 = Sunday) and sequence
// character: the link's outbound directory, "%04x%04x" of net and node, a
// dot, the weekday's two letters in lower case and seq ("00f0005f.mo0").
// Net and node are what the caller passes, after its carries.
std::string bundleName(const std::string& dir, unsigned net, unsigned node, int weekday, char seq);

// The first bundle name for link and weekday that names nothing yet. Each
// attempt advances the sequence character; past '9' it goes back to '0'
// with the next node, past node 32767 to node 0 of the next net, past net
// 32767 to net 0. The outbound directory is created on the way. "" when no
// name is free within kMaxBundleAttempts.
constexpr int kMaxBundleAttempts = 100000;
std::string freeBundleName(const OutboundNames& names, const NetAddr& link, int weekday);

}  // namespace qv
