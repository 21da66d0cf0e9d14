#include "cmd/wiring.h"

#include "link/dial.h"
#include "state/app.h"

namespace quarvel {

ApiTarget apiTarget(const App& app) { return {app.cfg.api, app.cfg.token, app.fingerprint}; }

Sessions sessionsOf(App& app) { return {apiTarget(app), app.tunnels, app.heartbeat, app.update, app.quit}; }

Forwarding forwardingOf(App& app) { return {app.tunnels, app.link, app.metrics, app.quit}; }

LinkDeps linkDeps(App& app) {
  LinkDeps deps;
  deps.dial = [&app] { return dialSSH(app.cfg); };
  deps.sleep = [&app](int seconds) { app.quit.waitFor(std::chrono::seconds(seconds)); };
  deps.serve = [&app](const std::shared_ptr<IoLoop>& link) { maintainListeners(forwardingOf(app), link); };
  deps.dropped = [&app] { dropListeners(app.tunnels); };
  return deps;
}

}  // namespace quarvel
