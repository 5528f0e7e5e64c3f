// The command driver: one run of the system over its command words.
#pragma once

namespace qv {
// Runs the system with the program's arguments; the exit code, always 0.
int runQuorvel(int argc, char** argv);
}  // namespace qv
