#pragma once
// Remote listeners on the gateway, one per tunnel with a session, kept open by a maintainer
// task per live SSH connection.
#include <atomic>
#include <chrono>
#include <memory>

#include "state/links.h"

namespace quarvel {

struct App;
struct Tunnel;
class IoLoop;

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
// app.ssh no longer holds `link`.
void maintainListeners(App& app, const std::shared_ptr<IoLoop>& link);
// Forgets every tunnel's listener without closing anything.
void dropListeners(App& app);

}  // namespace quarvel
