// The command driver: one run of the system over its command words.
#pragma once

namespace qv {

// Runs the system with the program's arguments; the exit code, always 0.
int runQuorvel(int argc, char** argv);

// The LINK warning: with LinkOnTheFly on and a TOSS already run in this
// invocation (linkAll false) linking by hand is not needed. Logs and prints
// it in that case; true when it was given.
bool warnLinkNotNeeded(bool linkOnTheFly, bool linkAll);

}  // namespace qv
