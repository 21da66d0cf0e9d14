#pragma once
// Sessions: one per tunnel, kept alive by heartbeats that report usage.
#include <cstdint>
#include <string>

namespace quarvel {

struct App;
struct Tunnel;

struct usageDelta {
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  bool zero() const { return BytesIn == 0 && BytesOut == 0 && Requests == 0; }
};

// True when the tunnel got a fresh session; otherwise its note says why.
bool startSession(App& app, Tunnel& t);
// HTTP status of the heartbeat's answer, 0 when none arrived.
int heartbeat(App& app, int64_t sessionID, const usageDelta& d);
void setLatest(App& app, const std::string& version);
// One heartbeat round over every tunnel: reports usage, restarts rejected or missing
// sessions and sets hbLabel.
void heartbeatCycle(App& app);
// Sleeps hbInterval, then runs a cycle; returns once the quit flag is set.
void heartbeatLoop(App& app);
// Reports remaining usage and closes every session.
void stopSessions(App& app);

}  // namespace quarvel
