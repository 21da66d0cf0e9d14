#pragma once
// What the process was started with, recorded first thing in main: the self-update restarts
// the same executable with the same arguments.
#include <string>
#include <vector>

#include "state/error.h"

namespace quarvel {

struct Startup {
  std::string exe;    // the executable's path as the system reported it; empty when unknown
  std::string cwd;    // the working directory at start
  Error cwdErr;       // why cwd is unknown
  std::vector<std::string> argv;  // argument 0 included, as given
};

// Records the executable path, the working directory and the arguments. Call before any
// thread starts; afterwards the record is only read.
void recordStartup(int argc, char** argv);
// The record; empty until recordStartup ran (tests fill it themselves).
Startup& startup();

// The executable's absolute path: a relative one is taken from the start-up working directory.
Error locateExecutable(const Startup& s, std::string& path);

}  // namespace quarvel
