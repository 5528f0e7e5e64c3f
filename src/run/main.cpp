/*
 * Passes the program's arguments to runQuorvel and returns its exit code.
 */
#include "run/driver.h"

int main(int argc, char** argv) { return qv::runQuorvel(argc, argv); }
