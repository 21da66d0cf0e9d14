#pragma once
// The one place that hands each subsystem its part of the agent: the control-API target, what
// session supervision and the listeners work on, and what the SSH link supervisor runs.
#include "api/client.h"
#include "api/session.h"
#include "link/ssh_link.h"
#include "tunnel/listeners.h"

namespace quarvel {

struct App;

// The control API as this run calls it: base URL, authtoken and the agent key's fingerprint.
ApiTarget apiTarget(const App& app);
Sessions sessionsOf(App& app);
Forwarding forwardingOf(App& app);
// Dials with the agent's key and settings (through the proxy of the environment), backs off
// until the agent stops or the path comes back, and keeps the tunnels' listeners on every
// live connection. Its cue is for watchLinkChanges.
LinkDeps linkDeps(App& app);

}  // namespace quarvel
