#include "tunnel/listeners.h"

#include <string>
#include <vector>

#include "state/app.h"
#include "link/io_loop.h"
#include "tunnel/relay.h"

namespace quarvel {

namespace {

constexpr const char* kListenFailed = "remote listen failed, retrying";

// What the I/O thread does for a listener: relays every channel it accepts for the port, and
// marks the listener ended when the forwarding goes away. The tunnel's field is cleared by the
// maintainer's next pass (only while it still holds this listener), never from the I/O
// thread, which must not wait for mu.
PortHandler serve(IoLoop& link, App& app, const std::shared_ptr<Tunnel>& tunnel,
                  const std::shared_ptr<RemoteForward>& listener) {
  PortHandler h;
  h.accept = [&link, &metrics = app.metrics, tunnel](ssh_channel ch) { forward(link, metrics, tunnel, ch); };
  h.ended = [listener] { listener->markEnded(); };
  return h;
}

bool isCurrent(App& app, const std::shared_ptr<IoLoop>& link) {
  std::lock_guard<std::mutex> lock(app.mu);
  return app.ssh.get() == link.get();
}

// Whether the tunnel wants a listener now. A listener whose forwarding has ended counts as
// none and is cleared here.
bool wantsListener(App& app, Tunnel& t, int& port) {
  std::lock_guard<std::mutex> lock(app.mu);
  if (t.listener) {
    auto* fwd = dynamic_cast<RemoteForward*>(t.listener.get());
    if (!fwd || !fwd->ended()) return false;
    t.listener.reset();
  }
  port = t.remotePort;
  return t.sessionID != 0 && t.remotePort != 0;
}

void openListener(App& app, const std::shared_ptr<IoLoop>& link, const std::shared_ptr<Tunnel>& t, int port) {
  auto listener = std::make_shared<RemoteForward>(link, port);
  Error err = link->listen(port, serve(*link, app, t, listener), kListenLimit);
  std::lock_guard<std::mutex> lock(app.mu);
  if (!err.ok()) {
    t->note = kListenFailed;
    return;
  }
  t->listener = listener;
  t->note.clear();
}

}  // namespace

void RemoteForward::close() {
  if (ended_.exchange(true)) return;
  if (auto link = link_.lock()) link->cancel(port_, kCancelLimit);
}

void maintainListeners(App& app, const std::shared_ptr<IoLoop>& link) {
  for (;;) {
    if (app.quit.load() || !isCurrent(app, link)) return;
    std::vector<std::shared_ptr<Tunnel>> tunnels;
    {
      std::lock_guard<std::mutex> lock(app.mu);
      tunnels = app.tunnels;
    }
    for (const auto& t : tunnels) {
      int port = 0;
      if (wantsListener(app, *t, port)) openListener(app, link, t, port);
    }
    // Wakes early when the connection ends; the next pass then returns.
    link->waitEnded(kMaintainPeriod);
  }
}

void dropListeners(App& app) {
  std::lock_guard<std::mutex> lock(app.mu);
  for (auto& t : app.tunnels) t->listener.reset();
}

}  // namespace quarvel
