#include "log/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace qv {

namespace {

// Past this much buffered text the log is written out even without a flush,
// so a long run without flushes keeps its memory bounded.
constexpr size_t kFlushAt = 32 * 1024;
// Lines wait in memory at most this long (checked when the next one comes),
// so that a killed run leaves the record of what it did before.
constexpr std::time_t kHoldSeconds = 1;

struct LogState {
  std::unique_ptr<File> file;
  std::string name;
  std::string buffer;
  int level = 9;
  LogSink* sink = nullptr;
  bool writeFailed = false;  // said once on the console
  // The stamp of the second last stamped: a busy toss logs many lines in
  // one second, and each would pay a conversion to local time.
  std::time_t stampedAt = -1;
  std::string stamp;
  std::time_t writtenAt = 0;  // when the buffer last went out
};

// A log that can no longer be written is said once on the console; the run
// goes on, and later lines are still tried (the disk may get room again).
void reportWriteFailure(LogState& s, int error) {
  if (s.writeFailed) return;
  s.writeFailed = true;
  consolePrintf("Unable to write log file '%s': %s\n", s.name.c_str(), errorText(error).c_str());
}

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
  // Without blocking: a FIFO by the log's name would stall the run.
  state().file = Env::get().open(name, OpenMode::kAppend, &error, OpenRule::kRegular);
  state().name = name;
  state().writeFailed = false;
  state().writtenAt = Env::get().now();
  if (!state().file) {
    consolePrintf("Unable to open log file '%s': %s\n", name.c_str(), errorText(error).c_str());
    return false;
  }
  return true;
}

void closeLog() {
  LogState& s = state();
  if (!s.file) return;
  flushLog();
  // A late write error shows only now.
  errno = 0;
  if (!s.file->close()) reportWriteFailure(s, errno != 0 ? errno : EIO);
  s.file.reset();
}

void flushLog() {
  LogState& s = state();
  // A failed write is not retried: the lines are dropped rather than held
  // for ever on a full disk. The whole lines that got out stay; a half line
  // is cut off again, so that it joins no later one.
  if (s.file && !s.buffer.empty()) {
    int64_t before = s.file->size();
    errno = 0;
    if (!s.file->write(s.buffer.data(), s.buffer.size())) {
      int error = errno != 0 ? errno : EIO;
      if (before >= 0) {
        int64_t after = s.file->size();
        uint64_t kept = 0;
        if (after > before) {
          size_t written = static_cast<size_t>(std::min<int64_t>(after - before, static_cast<int64_t>(s.buffer.size())));
          size_t lastEnd = s.buffer.rfind('\n', written - 1);
          if (lastEnd != std::string::npos) kept = lastEnd + 1;
        }
        if (after < 0 || static_cast<uint64_t>(after) != static_cast<uint64_t>(before) + kept)
          s.file->truncate(static_cast<uint64_t>(before) + kept);
      }
      reportWriteFailure(s, error);
    }
    s.writtenAt = Env::get().now();
  }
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

namespace {

// One stamped line whose text put appends to the buffer, when level passes.
template <class Put>
void logText(int level, Put put) {
  LogState& s = state();
  if (s.level < 0 || level > s.level || (!s.file && !s.sink)) return;
  // The line is formatted where it will be written; a sink reads it there.
  size_t start = s.buffer.size();
  std::time_t now = 0;
  if (s.file) {
    Env& env = Env::get();
    now = env.now();
    if (now != s.stampedAt) {
      s.stamp = logStamp(env.localTime(now));
      s.stampedAt = now;
    }
    s.buffer += s.stamp;
  }
  size_t text = s.buffer.size();
  put(&s.buffer);
  if (s.sink) s.sink->logged(level, std::string_view(s.buffer).substr(text));
  if (!s.file) {
    s.buffer.resize(start);
    return;
  }
  s.buffer += '\n';
  // Level 0 says what went wrong or what changed on disk: it is written
  // through at once (not synced; the kernel keeps it when the run dies).
  if (level <= 0 || s.buffer.size() >= kFlushAt || now - s.writtenAt > kHoldSeconds) flushLog();
}

}  // namespace

void logMessage(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logText(level, [&](std::string* out) { appendFormatted(out, format, args); });
  va_end(args);
}

void logLine(int level, std::initializer_list<std::string_view> pieces) {
  logText(level, [&](std::string* out) {
    for (std::string_view p : pieces) out->append(p);
  });
}

std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

void consolePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

void consoleLine(std::initializer_list<std::string_view> pieces) {
  // Put together first: a toss prints lines for every message and every
  // copy, each one call into stdio rather than one a piece.
  char line[256];
  size_t n = 0;
  for (std::string_view p : pieces) n += p.size();
  if (n >= sizeof line) {
    for (std::string_view p : pieces) std::fwrite(p.data(), 1, p.size(), stdout);
    std::fputc('\n', stdout);
    return;
  }
  char* at = line;
  for (std::string_view p : pieces) {
    if (!p.empty()) std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  *at++ = '\n';
  std::fwrite(line, 1, size_t(at - line), stdout);
}

void flushConsole() { std::fflush(stdout); }

}  // namespace qv
