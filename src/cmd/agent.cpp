#include "cmd/agent.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/session.h"
#include "cmd/inspection.h"
#include "cmd/pick.h"
#include "cmd/restart.h"
#include "cmd/shutdown.h"
#include "cmd/signals.h"
#include "cmd/stop.h"
#include "cmd/usage.h"
#include "cmd/wiring.h"
#include "config/config.h"
#include "link/agent_key.h"
#include "link/change_watcher.h"
#include "link/ssh_link.h"
#include "state/app.h"
#include "state/palette.h"
#include "state/text.h"
#include "ui/dashboard.h"
#include "ui/terminal.h"
#include "update/startup.h"

namespace quarvel {
namespace {

// Mode "single": the one tunnel the command line describes.
void singleTunnel(App& app, const Args& args) {
  app.cmdline = "quarvel http " + std::to_string(args.port);
  auto t = app.newTunnel();
  t->name = args.endpoint.empty() ? "http" : args.endpoint;
  t->slug = args.endpoint;
  t->localHost = args.localHost;
  t->localPort = args.port;
  t->hostHeader = args.hostHeader;
  app.tunnels.push_back(std::move(t));
}

// The tunnel list, or how the run ends when the picker step ended it.
std::optional<EarlyEnd> buildTunnels(App& app, const Args& args) {
  if (args.mode == "single") {
    singleTunnel(app, args);
    return std::nullopt;
  }
  app.cmdline = "quarvel";
  return pickTunnels(app, args.select);
}

int startSessions(App& app) {
  Sessions sessions = sessionsOf(app);
  int started = 0;
  for (const auto& t : app.tunnels) {
    if (startSession(sessions, *t)) ++started;
  }
  return started;
}

// Runs before any task starts, yet takes the lock: the note is a guarded field.
std::string noTunnelText(App& app) {
  std::string why;
  {
    MutexLock lock(app.mu);
    app.tunnels.front()->mu.AssertHeld();
    why = app.tunnels.front()->note;
  }
  if (why.empty()) why = "no response from " + app.cfg.api;
  return std::string(color::error) + "Could not start any tunnel:" + color::reset + " " + escapeControls(why) + "\n";
}

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The command line after the program's name, as the event log names it.
std::vector<std::string> arguments() {
  const std::vector<std::string>& argv = startup().argv;
  return argv.empty() ? argv : std::vector<std::string>(argv.begin() + 1, argv.end());
}

}  // namespace

void ensureKeyRegistered(App& app) {
  Result<SshKey> key = ensureKey(app.cfg);
  if (key.ok()) app.fingerprint = fingerprintOf(key.value());
  Result<std::string> registered = registerKey(app.cfg, apiTarget(app));
  if (!registered.ok()) {
    std::printf("%s!%s agent key registration failed: %s\n", color::warn, color::reset,
                escapeControls(registered.error().text()).c_str());
    std::fflush(stdout);
  }
}

int runAgent(const Args& args) {
  App app(loadConfig());
  Result<std::unique_ptr<Inspection>> opened = Inspection::open(app);
  if (!opened.ok()) {
    print(std::string(color::error) + escapeControls(opened.error().text()) + color::reset + "\n");
    return 1;
  }
  Inspection& inspection = *opened.value();
  // Until the tasks start, a run that cannot go on says why, and so does the event log: run as
  // a service, nobody sees standard output.
  auto endEarly = [&inspection](const EarlyEnd& end) {
    print(end.text);
    inspection.end(end.status, end.text);
    return end.status;
  };
  if (Error err = inspection.begin(app, arguments()); !err.ok()) {
    return endEarly({1, std::string(color::error) + escapeControls(err.text()) + color::reset + "\n"});
  }
  if (app.cfg.token.empty()) return endEarly({1, noTokenText(app.cfg.api)});
  ensureKeyRegistered(app);
  if (std::optional<EarlyEnd> end = buildTunnels(app, args)) return endEarly(*end);
  if (startSessions(app) == 0) return endEarly({1, noTunnelText(app)});

  // From here on the process ends only through endProcess: app and the stop path stay alive
  // for the detached threads.
  StopPath done;
  Terminal term;
  auto stop = [&done] { done.stop(); };
  auto update = [&app, &term, &inspection] {
    std::thread([&app, &term, &inspection] { updateAndRestart(app, term, inspection); }).detach();
  };
  LinkDeps link = linkDeps(app);
  Sessions sessions = sessionsOf(app);
  installSignalWatcher(stop);
  // Every thread from here on inherits the blocked stop signals; one started before could take
  // a SIGTERM with its default action and end the process without the shutdown.
  std::unique_ptr<ChangeWatcher> changes = watchLinkChanges(link.cue);
  rawModeStep(term, stop, update);
  std::thread([&app, &link] { connectSSH(app.link, app.quit, link); }).detach();
  std::thread([&sessions] { heartbeatLoop(sessions); }).detach();
  std::thread([&app, &term] { drawLoop(app, term); }).detach();
  done.wait();
  shutdown(app, term);
  inspection.end(0);
  endProcess(0);
}

}  // namespace quarvel
