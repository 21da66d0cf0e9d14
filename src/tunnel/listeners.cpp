#include "tunnel/listeners.h"

#include <string>
#include <vector>

#include "link/io_loop.h"
#include "tunnel/relay.h"

namespace quarvel {

namespace {

constexpr const char* kListenFailed = "remote listen failed, retrying";
// A listen that fails because the connection is going away is the link's news, not the
// tunnel's: the connection's end follows the failed request closely.
constexpr std::chrono::milliseconds kEndingSettle{1'000};

// What the I/O thread does for a listener: relays every channel it accepts for the port, and
// marks the listener ended when the forwarding goes away. The tunnel's field is cleared by the
// maintainer's next pass (only while it still holds this listener), never from the I/O
// thread, which must not wait for mu.
PortHandler serve(IoLoop& link, const Forwarding& fwd, const std::shared_ptr<Tunnel>& tunnel,
                  const std::shared_ptr<RemoteForward>& listener) {
  PortHandler h;
  h.accept = [&link, &metrics = fwd.metrics, &taps = fwd.taps, tunnel](ssh_channel ch, const ChannelOrigin& from) {
    std::unique_ptr<ConnectionTap> tap;
    // name, localHost and localPort never change after the tunnel was made: no lock.
    if (taps) tap = taps({tunnel->name, from.address, from.port, tunnel->localHost, tunnel->localPort});
    forward(link, metrics, tunnel, ch, std::move(tap));
  };
  h.ended = [listener] { listener->markEnded(); };
  return h;
}

bool isCurrent(const LinkStatus& status, const std::shared_ptr<IoLoop>& link) EXCLUDES(status.mu) {
  MutexLock lock(status.mu);
  return status.ssh.get() == link.get();
}

// Whether the tunnel wants a listener now. A listener whose forwarding has ended counts as
// none and is cleared here.
bool wantsListener(Tunnel& t, int& port) EXCLUDES(t.mu) {
  MutexLock lock(t.mu);
  if (t.listener) {
    auto* fwd = dynamic_cast<RemoteForward*>(t.listener.get());
    if (!fwd || !fwd->ended()) return false;
    t.listener.reset();
  }
  port = t.remotePort;
  return t.sessionID != 0 && t.remotePort != 0;
}

void openListener(const Forwarding& fwd, const std::shared_ptr<IoLoop>& link, const std::shared_ptr<Tunnel>& t,
                  int port) EXCLUDES(t->mu) {
  auto listener = std::make_shared<RemoteForward>(link, port);
  Error err = link->listen(port, serve(*link, fwd, t, listener), kListenLimit);
  if (!err.ok() && link->waitEnded(kEndingSettle)) return;
  TunnelChange change(TunnelState::Online, t->name);
  {
    MutexLock lock(t->mu);
    if (!err.ok()) {
      if (t->note == kListenFailed) return;  // told already
      t->note = kListenFailed;
      change.state = TunnelState::Failed;
      change.note = kListenFailed;
    } else {
      t->listener = listener;
      t->note.clear();
      change.url = t->url;
      change.remotePort = t->remotePort;
    }
  }
  fwd.events.tunnel(change);
}

}  // namespace

void RemoteForward::close() {
  if (ended_.exchange(true)) return;
  if (auto link = link_.lock()) link->cancel(port_, kCancelLimit);
}

void maintainListeners(const Forwarding& fwd, const std::shared_ptr<IoLoop>& link) {
  for (;;) {
    if (fwd.quit.isSet() || !isCurrent(fwd.link, link)) return;
    for (const auto& t : fwd.tunnels) {
      int port = 0;
      if (wantsListener(*t, port)) openListener(fwd, link, t, port);
    }
    // Wakes early when the connection ends; the next pass then returns.
    link->waitEnded(kMaintainPeriod);
  }
}

void dropListeners(const std::vector<std::shared_ptr<Tunnel>>& tunnels) {
  if (tunnels.empty()) return;
  // One hold for all of them: the tunnels share one mutex.
  MutexLock lock(tunnels.front()->mu);
  for (const auto& t : tunnels) {
    t->mu.AssertHeld();
    t->listener.reset();
  }
}

}  // namespace quarvel
