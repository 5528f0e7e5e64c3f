#include "log/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qv {

namespace {

// Past this much buffered text the log is written out even without a flush,
// so a long run without flushes keeps its memory bounded.
constexpr size_t kFlushAt = 32 * 1024;

struct LogState {
  std::unique_ptr<File> file;
  std::string buffer;
  int level = 9;
  LogSink* sink = nullptr;
};

LogState& state() {
  static LogState s;
  return s;
}

// Formats into out (appending); the text is never cut.
void appendFormatted(std::string* out, const char* format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
  } else {
    size_t at = out->size();
    out->resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(&(*out)[at], static_cast<size_t>(n) + 1, format, again);
    out->resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

bool openLog(const std::string& name) {
  closeLog();
  consolePrintf("Logfile: %s\n", name.c_str());
  int error = 0;
  state().file = Env::get().open(name, OpenMode::kAppend, &error);
  if (!state().file) {
    consolePrintf("Unable to open log file '%s': %s\n", name.c_str(), std::strerror(error));
    return false;
  }
  return true;
}

void closeLog() {
  LogState& s = state();
  if (!s.file) return;
  flushLog();
  s.file->close();
  s.file.reset();
}

void flushLog() {
  LogState& s = state();
  // A failed write is not retried: the lines are dropped rather than held
  // for ever on a full disk.
  if (s.file && !s.buffer.empty()) s.file->write(s.buffer.data(), s.buffer.size());
  s.buffer.clear();
}

void setLogLevel(int level) { state().level = level; }

void setLogSink(LogSink* sink) { state().sink = sink; }

int logLevel() { return state().level; }

std::string logStamp(const LocalTime& t) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, " %02d-%s-%04d %02d:%02d:%02d  ", t.day, monthAbbrev(t.month),
                t.year, t.hour, t.minute, t.second);
  return stamp;
}

void logMessage(int level, const char* format, ...) {
  LogState& s = state();
  if (s.level < 0 || level > s.level || (!s.file && !s.sink)) return;
  // The line is formatted where it will be written; a sink reads it there.
  size_t start = s.buffer.size();
  if (s.file) {
    Env& env = Env::get();
    s.buffer += logStamp(env.localTime(env.now()));
  }
  size_t text = s.buffer.size();
  va_list args;
  va_start(args, format);
  appendFormatted(&s.buffer, format, args);
  va_end(args);
  if (s.sink) s.sink->logged(level, std::string_view(s.buffer).substr(text));
  if (!s.file) {
    s.buffer.resize(start);
    return;
  }
  s.buffer += '\n';
  if (s.buffer.size() >= kFlushAt) flushLog();
}

void consolePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

void flushConsole() { std::fflush(stdout); }

}  // namespace qv
