// The log, the permanent record of every run, and the console.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace qv {

// Closes a log that is open, opens name for appending and prints
// "Logfile: %s\n" on the console. False when the file could not be opened
// (one console line says so; the run goes on and lines are then dropped).
bool openLog(const std::string& name);
// Flushes and closes the log; lines after it are dropped.
void closeLog();
// Hands buffered lines to the operating system. Lines of level 1 and up
// collect in memory until then (or until a line comes more than a second
// after the last write), so a busy toss does not pay a write for every
// line; a line of level 0 is written at once with those before it.
void flushLog();
void setLogLevel(int level);
int logLevel();
// Writes one stamped line when level <= logLevel(); a negative logLevel()
// keeps the log empty.
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for a line of pieces as they are, without formatting (the lines
// a toss writes for every message).
void logLine(int level, std::initializer_list<std::string_view> pieces);

// A second reader of the log, for tests: it is handed every line that
// passes the level, without its stamp and line end, whether a log file is
// open or not.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void logged(int level, std::string_view text) = 0;
};
// Installs sink (not owned) beside the file; nullptr removes it.
void setLogSink(LogSink* sink);
// " 05-Mar-2026 14:03:09  ": the stamp in front of every log line, with the
// English month whatever the locale.
std::string logStamp(const LocalTime& t);
// A name from outside as it may stand in a log line: control bytes shown as
// '?', so that it cannot add lines of its own.
std::string printable(const std::string& text);
// Progress and configuration messages for the operator (standard output).
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One console line of the pieces as they are, without formatting (the
// lines a toss prints for every message).
void consoleLine(std::initializer_list<std::string_view> pieces);
// Hands buffered console output on (before a child program writes to the
// same terminal, and at the end of every command).
void flushConsole();

}  // namespace qv
