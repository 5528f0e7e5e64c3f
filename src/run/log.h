// The log, the permanent record of every run, and the console.
#pragma once

#include <string>

namespace qv {

// Closes a log that is open, opens name for appending and prints
// "Logfile: %s\n" on the console. False when the file could not be opened
// (the run goes on; lines are then dropped).
bool openLog(const std::string& name);
void closeLog();
// Hands buffered lines to the operating system.
void flushLog();
void setLogLevel(int level);
int logLevel();
// Writes one stamped line when level <= logLevel().
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Progress and configuration messages for the operator (standard output).
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qv
