#pragma once
// Remote listeners on the gateway, one per tunnel with a session, kept open by a maintainer
// task per live SSH connection.
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "state/links.h"
#include "state/metrics.h"
#include "state/quit.h"
#include "state/status.h"
#include "state/tunnel.h"
#include "state/connection_tap.h"
#include "state/events.h"

namespace quarvel {

class IoLoop;

// What the listeners work on: the run's tunnels (a list fixed before any task starts), the
// link status that tells which connection is current, the metrics every relay records in,
// and the quit signal.
struct Forwarding {
  const std::vector<std::shared_ptr<Tunnel>>& tunnels;
  const LinkStatus& link;
  Metrics& metrics;
  const QuitSignal& quit;
  // Taps for the relayed connections; empty while nothing inspects the traffic.
  const TapFactory& taps;
  // Told when a tunnel becomes reachable (its listener opened) and when listening fails.
  AgentEvents& events;
};

// Time limits for the gateway's answers.
inline constexpr std::chrono::milliseconds kListenLimit{30'000};
inline constexpr std::chrono::milliseconds kCancelLimit{5'000};
// Pause between the maintainer's passes.
inline constexpr std::chrono::milliseconds kMaintainPeriod{3'000};

// The forwarding of one remote port on one connection.
class RemoteForward : public RemoteListener {
 public:
  RemoteForward(std::weak_ptr<IoLoop> link, int port) : link_(std::move(link)), port_(port) {}
  // Cancels the forwarding and waits (bounded) for the gateway's reply.
  void close() override;
  int port() const { return port_; }
  // The forwarding is gone: cancelled, or its connection ended.
  bool ended() const { return ended_.load(); }
  void markEnded() { ended_.store(true); }

 private:
  std::weak_ptr<IoLoop> link_;
  int port_;
  std::atomic<bool> ended_{false};
};

// Opens a listener for every tunnel that needs one, every 3 s, until the quit flag is set or
// the link status no longer holds `link`.
void maintainListeners(const Forwarding& fwd, const std::shared_ptr<IoLoop>& link);
// Forgets every tunnel's listener without closing anything.
void dropListeners(const std::vector<std::shared_ptr<Tunnel>>& tunnels);

}  // namespace quarvel
