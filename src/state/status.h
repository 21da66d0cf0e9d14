#pragma once
// The parts of the agent state that one long-running task keeps and the dashboard shows. Each
// is handed to its owner on its own; all of them are guarded by the agent's one mutex, which
// each holds by reference so the lock analysis can name it.
#include <memory>
#include <string>

#include "state/links.h"
#include "state/mutex.h"

namespace quarvel {

// Kept by the SSH link supervisor.
struct LinkStatus {
  explicit LinkStatus(Mutex& m) : mu(m) {}
  Mutex& mu;
  std::shared_ptr<SshClient> ssh GUARDED_BY(mu);
  bool sshUp GUARDED_BY(mu) = false;
  std::string sshNote GUARDED_BY(mu);
};

// Kept by the heartbeat loop.
struct HeartbeatStatus {
  explicit HeartbeatStatus(Mutex& m) : mu(m) {}
  Mutex& mu;
  int hbInterval GUARDED_BY(mu) = 10;
  std::string hbLabel GUARDED_BY(mu) = "just now";
};

// The version the service announces (learnt from session answers) and the self-update's
// progress.
struct UpdateStatus {
  explicit UpdateStatus(Mutex& m) : mu(m) {}
  Mutex& mu;
  std::string latestVersion GUARDED_BY(mu);
  bool updating GUARDED_BY(mu) = false;
  std::string updateNote GUARDED_BY(mu);
};

}  // namespace quarvel
