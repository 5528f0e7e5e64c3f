/*
 * Turns an archiver's command template into a shell line and runs it, and finds which archiver a
 * file belongs to by the bytes inside it. Expansion walks the template once, tracking the shell's
 * quoting so that each inserted value is quoted to suit the place it lands in. Running depends on
 * that expansion succeeding; detection is separate and only reads the file.
 */
#include "outbound/archiving.h"

#include <cstring>

#include "config/sysconfig.h"
#include "platform/env.h"

namespace qv {

namespace {

// How the shell reads the template at the point reached.
enum class Quoting { kNone, kSingle, kDouble };

// A relative value that would read as an option gets "./" first.
std::string notAnOption(const std::string& value) {
  if (!value.empty() && value[0] == '-') return "./" + value;
  return value;
}

void insertValue(std::string& out, const std::string& value, Quoting quoting) {
  // An empty value adds nothing, not even a pair of quotes, so an unquoted %f then leaves no
  // argument in the line.
  if (value.empty()) return;
  switch (quoting) {
    case Quoting::kNone:
      out += shellQuote(value);
      break;
    case Quoting::kSingle:
      // Each quote ends the stretch, stands escaped, and opens a new one.
      for (char c : notAnOption(value)) {
        if (c == '\'')
          out += "'\\''";
        else
          out += c;
      }
      break;
    case Quoting::kDouble:
      // "$", "`" and "\" mean something between double quotes: the value
      // goes in single-quoted between the two halves of the double-quoted
      // word, which stays one word.
      out += '"';
      out += shellQuote(value);
      out += '"';
      break;
  }
}

}  // namespace

bool expandArchiverCommand(const std::string& tmpl, const std::string& archive, const std::string& file,
                           std::string* line) {
  std::string out;
  Quoting quoting = Quoting::kNone;
  const size_t n = tmpl.size();
  // Only the template is scanned: a value goes straight to the output, so a "%f" or a quote inside
  // an archive name is never expanded and never changes the quoting state.
  for (size_t i = 0; i < n; ++i) {
    char c = tmpl[i];
    if (c == '%') {
      if (i + 1 == n) {
        out += '%';
        break;
      }
      char next = tmpl[++i];
      if (next == 'a')
        insertValue(out, archive, quoting);
      else if (next == 'f')
        insertValue(out, file, quoting);
      else if (next == '%')
        out += '%';
      else {
        // An unknown code keeps its percent sign. Stepping back matters when a quote follows: in
        // %' the quote must still switch the state.
        out += '%';
        --i;  // the character after it is looked at on its own
      }
      continue;
    }
    out += c;
    switch (quoting) {
      case Quoting::kNone:
        if (c == '\'') {
          quoting = Quoting::kSingle;
        } else if (c == '"') {
          quoting = Quoting::kDouble;
        } else if (c == '\\' && i + 1 < n) {
          out += tmpl[++i];  // escaped: it neither quotes nor expands
        }
        break;
      case Quoting::kSingle:
        // A backslash is an ordinary character here, so the next single quote closes the stretch
        // even right after one.
        if (c == '\'') quoting = Quoting::kNone;
        break;
      case Quoting::kDouble:
        if (c == '"') {
          quoting = Quoting::kNone;
        } else if (c == '\\' && i + 1 < n) {
          // The pair is copied whole, so \" does not close the stretch and the percent sign in \%a
          // starts no expansion.
          out += tmpl[++i];
        }
        break;
    }
  }
  // Measured after expansion, since quoting can lengthen the values; a line of exactly the limit
  // still passes.
  if (out.size() > kMaxCommandLine) {
    line->clear();
    return false;
  }
  *line = std::move(out);
  return true;
}

Status runArchiverCommand(const std::string& tmpl, const std::string& archive, const std::string& file,
                          const std::string& workDir) {
  std::string line;
  if (!expandArchiverCommand(tmpl, archive, file, &line)) {
    return Status::error(Status::Code::kInvalid, "Command line for '" + archive + "' is longer than " +
                                                    std::to_string(kMaxCommandLine) + " characters, not run");
  }
  int status = Env::get().runCommand(line, workDir);
  if (status == 0) return Status::ok();
  if (status < 0) {
    return Status::error(Status::Code::kIoError, "Archiver for '" + archive + "' could not run or was killed");
  }
  return Status::error(Status::Code::kIoError,
                       "Archiver for '" + archive + "' ended with status " + std::to_string(status));
}

const ArchiverDef* findArchiverFor(const ArchiverList& archivers, const std::string& path) {
  std::unique_ptr<File> f = Env::get().open(path, OpenMode::kRead, nullptr, OpenRule::kRegularNoLink);
  if (!f) return nullptr;
  // The first matching definition in list order wins.
  for (ArchiverListIterator it(archivers); it.valid(); it.next()) {
    const ArchiverDef* def = it.current();
    if (def->iIdentLength <= 0 || def->iIdentOffset < 0) continue;
    uint8_t buf[ArchiverDef::kMaxIdent];
    long got = f->readAt(static_cast<uint64_t>(def->iIdentOffset), buf, sizeof buf);
    size_t need = static_cast<size_t>(def->iIdentLength);
    if (need > sizeof buf) need = sizeof buf;
    // A read shorter than the buffer is fine while it covers the identifier: with 4 bytes needed,
    // 10 read will do and 3 will not. This also keeps the comparison within bytes that were
    // filled.
    if (got < 0 || static_cast<size_t>(got) < need) continue;
    if (std::memcmp(buf, def->iIdent, need) == 0) return def;
  }
  return nullptr;
}

const ArchiverDef* findArchiverFor(const SystemConfig& cfg, const std::string& path) {
  return findArchiverFor(cfg.iArchivers, path);
}

}  // namespace qv
