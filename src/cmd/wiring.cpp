/*
 * Packs members of App into the argument structs that the API client, session supervision, the
 * listeners and the SSH link supervisor take.
 */
#include "cmd/wiring.h"

#include "link/dial.h"
#include "state/app.h"

namespace quarvel {

ApiTarget apiTarget(const App& app) { return {app.cfg.api, app.cfg.token, app.fingerprint}; }

Sessions sessionsOf(App& app) {
  return {apiTarget(app), app.tunnels, app.heartbeat, app.update, app.quit, *app.events};
}

Forwarding forwardingOf(App& app) { return {app.tunnels, app.link, app.metrics, app.quit, app.taps, *app.events}; }

LinkDeps linkDeps(App& app) {
  LinkDeps deps;
  deps.cue = std::make_shared<LinkCue>();
  // dial and sleep share one dialer through their copies of its shared_ptr, and the dialer gets
  // the same cue that deps hands out.
  auto dialer = std::make_shared<Dialer>(app.cfg, deps.cue);
  deps.dial = [dialer] { return dialer->dial(); };
  deps.sleep = [dialer, &app](int seconds) { dialer->pause(seconds, app.quit); };
  // These lambdas hold app by reference, so App must outlive every callback in deps.
  deps.serve = [&app](const std::shared_ptr<IoLoop>& link) { maintainListeners(forwardingOf(app), link); };
  deps.dropped = [&app] { dropListeners(app.tunnels); };
  deps.changed = [&app](bool up, const std::string& note) { app.events->link(up, note); };
  return deps;
}

}  // namespace quarvel
