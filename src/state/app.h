#pragma once
#include <termios.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/config.h"
#include "state/clock.h"
#include "state/links.h"
#include "state/tunnel.h"
#include "state/metrics.h"

namespace quarvel {

// All state the agent's tasks share. One per run, never replaced.
//
// Locking: `mu` guards ssh, sshUp, sshNote, hbInterval, hbLabel, latestVersion, updating,
// updateNote, and sessionID/url/remotePort/note/listener of every tunnel. It is never held
// across network waits, dials, sleeps or output, and never together with metrics' own lock.
// cfg, cmdline, fingerprint, the tunnels list and stdinFd are set before any task starts and
// read without the lock.
struct App {
  Config cfg;
  std::string cmdline;
  std::string fingerprint;

  std::mutex mu;
  std::vector<std::shared_ptr<Tunnel>> tunnels;

  std::shared_ptr<SshClient> ssh;
  bool sshUp = false;
  std::string sshNote;

  int hbInterval = 10;
  std::string hbLabel = "just now";
  std::string latestVersion;

  bool updating = false;
  std::string updateNote;

  Metrics metrics;

  // Dashboard task only.
  std::optional<std::map<std::string, bool>> probes;
  TimePoint probedAt;

  // Raw terminal mode; termState is taken and cleared under termMu so the shutdown and an
  // update task can both reach restoreTerm safely. The dashboard writes under termMu too, and
  // not at all once quit is set, so no frame lands after the terminal was restored.
  int stdinFd = 0;
  std::mutex termMu;
  std::optional<struct termios> termState;

  std::atomic<bool> quit{false};

  App() = default;
  explicit App(Config c) : cfg(std::move(c)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;
};

}  // namespace quarvel
