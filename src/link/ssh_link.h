#pragma once
// The SSH link supervisor: keeps one connection to the gateway up until the quit flag is set,
// with back-off between failed dials.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "link/link_cue.h"
#include "link/sleep_detector.h"
#include "state/error.h"
#include "state/quit.h"
#include "state/status.h"

namespace quarvel {

class IoLoop;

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
  // Told when the link comes up or goes down, and when the reason it is down changes; may be
  // empty.
  std::function<void(bool up, const std::string& note)> changed;
  // Raised when the network changes or the machine wakes: a live link is probed at once.
  std::shared_ptr<LinkCue> cue;
  // The clocks that tell a suspend, read at every keep-alive.
  SuspendClocks clocks = systemClocks();
  std::chrono::milliseconds keepalivePeriod = kKeepalivePeriod;
};

// Keeps the one SSH connection to the gateway up until the quit flag is set, and keeps the
// link's status.
void connectSSH(LinkStatus& status, const QuitSignal& quit, const LinkDeps& deps) EXCLUDES(status.mu);

// Closes the live connection under mu and waits, briefly and without the lock, until its
// thread has closed the relays: they add their bytes to the counters as they close, so a last
// heartbeat sent afterwards reports them. Used when the agent stops and before it restarts.
void closeSSH(LinkStatus& status) EXCLUDES(status.mu);

// Sets ssh, sshUp and sshNote together under mu.
void setSSH(LinkStatus& status, std::shared_ptr<SshClient> client, bool up, const std::string& note)
    EXCLUDES(status.mu);

// Every period asks the gateway for a keep-alive reply; a link that does not answer is
// abandoned and that ends it. A cue, or a suspend seen since the last keep-alive, sends one at
// once with the short reply limit; a cue that finds the link's own address gone abandons it
// without asking.
void keepalive(const std::shared_ptr<IoLoop>& link, const LinkDeps& deps);

}  // namespace quarvel
