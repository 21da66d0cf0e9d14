#pragma once
// Sessions: one per tunnel, kept alive by heartbeats that report usage.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "state/events.h"
#include "state/quit.h"
#include "state/status.h"
#include "state/tunnel.h"

namespace quarvel {

struct usageDelta {
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  bool zero() const { return BytesIn == 0 && BytesOut == 0 && Requests == 0; }
};

// What session supervision works on: the control API, the run's tunnels (a list fixed before
// any task starts), the heartbeat status it keeps, the announced version it learns, the quit
// signal that ends its loop, and where it tells what became of the tunnels.
struct Sessions {
  ApiTarget api;
  const std::vector<std::shared_ptr<Tunnel>>& tunnels;
  HeartbeatStatus& heartbeat;
  UpdateStatus& update;
  const QuitSignal& quit;
  AgentEvents& events;
};

// True when the tunnel got a fresh session; otherwise its note says why.
bool startSession(const Sessions& s, Tunnel& t) EXCLUDES(t.mu);
// HTTP status of the heartbeat's answer, 0 when none arrived.
int heartbeat(const Sessions& s, int64_t sessionID, const usageDelta& d);
// Notes the version the service announced and tells it as offered when it is new; an empty
// one changes nothing.
void setLatest(const Sessions& s, const std::string& version) EXCLUDES(s.update.mu);
// One heartbeat round over every tunnel: reports usage, restarts rejected or missing
// sessions and sets hbLabel, which it also returns.
std::string heartbeatCycle(const Sessions& s);
// Waits hbInterval, then runs a cycle, telling its outcome when it differs from the last;
// returns once the quit flag is set.
void heartbeatLoop(const Sessions& s);
// Reports remaining usage and closes every session.
void stopSessions(const Sessions& s);

}  // namespace quarvel
