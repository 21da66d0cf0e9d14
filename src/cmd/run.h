#pragma once

namespace quarvel {

// The whole agent: parses the command line, answers one-shot requests or runs the tunnels.
// Returns the process exit status.
int runMain(int argc, char** argv);

}  // namespace quarvel
