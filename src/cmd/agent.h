#pragma once
#include "cmd/args.h"

namespace quarvel {

// The run sequence after the command line was parsed: configuration, token check, key,
// tunnels, sessions, the long-running tasks, and the shutdown. Returns the exit status.
int runAgent(const Args& args);

}  // namespace quarvel
