// Reading the configuration: the main file, the files it includes and the
// areas file, into SystemConfig. Every message goes to the console, since
// the log is not open yet.
#pragma once

#include <string>

#include "config/sysconfig.h"

namespace qv {

// Reads one configuration file completely, applying each line to cfg. A file
// that cannot be opened is skipped without a message; the result tells
// whether it was read.
bool readConfigFile(SystemConfig& cfg, const std::string& path);

// The main file: the value of the environment variable QUORVEL (name matched
// without regard to case), else "QUORVEL.CFG".
std::string mainConfigPath();

// Start-up: reads the main file, then the AreasCfg file. True when the main
// file was read and gave a valid main address; only then is the areas file
// rewritten at the end of the run (cfg.iAreasFileRewritable).
bool loadConfiguration(SystemConfig& cfg);
// The same from another main file.
bool loadConfiguration(SystemConfig& cfg, const std::string& mainPath);

}  // namespace qv
