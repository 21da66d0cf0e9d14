#pragma once
// The SSH link supervisor: keeps one connection to the gateway up until the quit flag is set,
// with back-off between failed dials.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "state/error.h"

namespace quarvel {

struct App;
class IoLoop;
class SshClient;

// Time limit for the gateway's reply to a keep-alive.
inline constexpr std::chrono::milliseconds kKeepaliveReplyLimit{15'000};
inline constexpr std::chrono::milliseconds kKeepalivePeriod{10'000};

// The next delay after a failed dial: doubled while below 10 s (1, 2, 4, 8, 16, 16 ... s).
int nextRetryDelay(int seconds);

// What the supervisor runs, given by its caller; tests replace parts of it.
struct LinkDeps {
  // A new live connection.
  std::function<Result<std::shared_ptr<IoLoop>>()> dial;
  // The back-off pause after a failed dial; returns early once the agent stops.
  std::function<void(int seconds)> sleep;
  // Runs beside each live connection, on a thread of its own, until the connection has ended.
  std::function<void(const std::shared_ptr<IoLoop>&)> serve;
  // Runs once a connection has ended: forgets what belonged to it.
  std::function<void()> dropped;
};

// Sleeps `seconds`, returning early once quit is set.
void sleepUnlessQuit(const std::atomic<bool>& quit, int seconds);

// Keeps the one SSH connection to the gateway up until the quit flag is set.
void connectSSH(App& app, const LinkDeps& deps);

// Closes the live connection under mu and waits, briefly and without the lock, until its
// thread has closed the relays: they add their bytes to the counters as they close, so a last
// heartbeat sent afterwards reports them. Used when the agent stops and before it restarts.
void closeSSH(App& app);

// Sets ssh, sshUp and sshNote together under mu.
void setSSH(App& app, std::shared_ptr<SshClient> client, bool up, const std::string& note);

// Every 10 s asks the gateway for a keep-alive reply; a broken link is closed and ends it.
void keepalive(const std::shared_ptr<IoLoop>& link);

}  // namespace quarvel
