#pragma once
#include <memory>
#include <string>
#include <vector>

#include "state/config.h"
#include "state/connection_tap.h"
#include "state/events.h"
#include "state/metrics.h"
#include "state/mutex.h"
#include "state/quit.h"
#include "state/status.h"
#include "state/tunnel.h"

namespace quarvel {

// All state the agent's tasks share. One per run, never replaced. Only the run sequence and
// the dashboard see all of it; every long-running task gets the part it keeps.
//
// Locking: `mu` guards the status records and the tunnels' session fields. It is never held
// across network waits, dials, sleeps or output, and never together with metrics' own lock.
// cfg, cmdline, fingerprint, the tunnels list, events, taps and inspector are set before any
// task starts and read without the lock.
struct App {
  Config cfg;
  std::string cmdline;
  std::string fingerprint;

  // Where the tasks report the state's changes, and the relays their traffic: the event log
  // and the inspector when they are on.
  AgentEvents* events = &noEvents();
  TapFactory taps;
  // The inspector's address; empty when it is off.
  std::string inspector;

  Mutex mu;
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  LinkStatus link{mu};
  HeartbeatStatus heartbeat{mu};
  UpdateStatus update{mu};

  // Why the event log could not be written, once it failed; the dashboard shows it.
  std::string logNote GUARDED_BY(mu);

  Metrics metrics;
  QuitSignal quit;

  App() = default;
  explicit App(Config c) : cfg(std::move(c)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A tunnel of this run, sharing its mutex.
  std::shared_ptr<Tunnel> newTunnel() { return std::make_shared<Tunnel>(mu); }
};

}  // namespace quarvel
