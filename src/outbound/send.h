// The SEND command: one file into one destination's flow file.
#pragma once

#include <string>
#include <vector>

namespace qv {

struct SystemConfig;

// Runs SEND over the words that follow "send" on the command line: file
// (a leading '^' or '#' is the flow-file prefix), address (completed from
// the main address), optional flavour (its first letter: N, O or F normal,
// C crash, H hold, D direct, I immediate). True when the command loop ends
// here: always, except with fewer than two words, where the usage lines are
// printed and the loop goes on with the word after "send". A SEND that names
// no real destination, flavour or file prints the usage lines, attaches
// nothing and ends the loop all the same.
bool runSend(const SystemConfig& cfg, const std::vector<std::string>& words);

}  // namespace qv
