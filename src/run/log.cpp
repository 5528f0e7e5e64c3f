#include "run/log.h"

namespace qv {
// Placeholder until the log lands.
bool openLog(const std::string&) { return false; }
void closeLog() {}
void flushLog() {}
void setLogLevel(int) {}
int logLevel() { return 9; }
void logMessage(int, const char*, ...) {}
void consolePrintf(const char*, ...) {}
}  // namespace qv
