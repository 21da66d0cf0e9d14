#pragma once
// The one place that hands each subsystem its part of the agent: what the SSH link supervisor
// runs, dials and waits with.
#include "link/ssh_link.h"

namespace quarvel {

struct App;

// Dials with the agent's key and settings, backs off until the agent stops, and keeps the
// tunnels' listeners on every live connection.
LinkDeps linkDeps(App& app);

}  // namespace quarvel
