#pragma once
// The SSH link supervisor: keeps one connection to the gateway up until the quit flag is set,
// with back-off between failed dials.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "link/dial.h"

namespace quarvel {

struct App;
class IoLoop;
class SshClient;

// Time limit for the gateway's reply to a keep-alive.
inline constexpr std::chrono::milliseconds kKeepaliveReplyLimit{15'000};
inline constexpr std::chrono::milliseconds kKeepalivePeriod{10'000};

// The next delay after a failed dial: doubled while below 10 s (1, 2, 4, 8, 16, 16 ... s).
int nextRetryDelay(int seconds);

// What the supervisor uses from the outside world; tests replace parts of it.
struct LinkDeps {
  std::function<DialResult(App&)> dial = dialSSH;
  // Sleeps the back-off delay; returns early when the quit flag is set.
  std::function<void(App&, int seconds)> sleep = sleepUnlessQuit;
  static void sleepUnlessQuit(App& app, int seconds);
};

// Keeps the one SSH connection to the gateway up until the quit flag is set.
void connectSSH(App& app);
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
