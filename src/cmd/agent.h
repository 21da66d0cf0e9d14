#pragma once
#include "cmd/args.h"

namespace quarvel {

struct App;

// The run sequence after the command line was parsed: configuration, token check, key,
// tunnels, sessions, the long-running tasks, and the shutdown. Returns the exit status.
int runAgent(const Args& args);

// Start-up: sets app.fingerprint when the agent key loads, registers the key, warns on failure.
void ensureKeyRegistered(App& app);

}  // namespace quarvel
