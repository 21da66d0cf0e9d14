#include "cmd/agent.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/session.h"
#include "cmd/pick.h"
#include "cmd/restart.h"
#include "cmd/shutdown.h"
#include "cmd/signals.h"
#include "cmd/stop.h"
#include "cmd/usage.h"
#include "cmd/wiring.h"
#include "config/config.h"
#include "link/agent_key.h"
#include "link/ssh_link.h"
#include "state/app.h"
#include "state/palette.h"
#include "state/text.h"
#include "ui/dashboard.h"
#include "ui/terminal.h"

namespace quarvel {
namespace {

// Mode "single": the one tunnel the command line describes.
void singleTunnel(App& app, const Args& args) {
  app.cmdline = "quarvel http " + std::to_string(args.port);
  auto t = std::make_shared<Tunnel>();
  t->name = args.endpoint.empty() ? "http" : args.endpoint;
  t->slug = args.endpoint;
  t->localHost = args.localHost;
  t->localPort = args.port;
  t->hostHeader = args.hostHeader;
  app.tunnels.push_back(std::move(t));
}

// The tunnel list, or the exit status when the picker step ended the run.
std::optional<int> buildTunnels(App& app, const Args& args) {
  if (args.mode == "single") {
    singleTunnel(app, args);
    return std::nullopt;
  }
  app.cmdline = "quarvel";
  return pickTunnels(app, args.select);
}

int startSessions(App& app) {
  int started = 0;
  for (const auto& t : app.tunnels) {
    if (startSession(app, *t)) ++started;
  }
  return started;
}

// Runs once no thread but the main one touches the tunnels, so no lock is needed.
void reportNoTunnel(const App& app) {
  std::string why = app.tunnels.front()->note;
  if (why.empty()) why = "no response from " + app.cfg.api;
  std::printf("%sCould not start any tunnel:%s %s\n", color::error, color::reset, escapeControls(why).c_str());
}

void startTask(void (*task)(App&), App& app) { std::thread(task, std::ref(app)).detach(); }

}  // namespace

void ensureKeyRegistered(App& app) {
  Result<SshKey> key = ensureKey(app.cfg);
  if (key.ok()) app.fingerprint = fingerprintOf(key.value());
  Result<std::string> registered = registerKey(app);
  if (!registered.ok()) {
    std::printf("%s!%s agent key registration failed: %s\n", color::warn, color::reset,
                escapeControls(registered.error().text()).c_str());
    std::fflush(stdout);
  }
}

int runAgent(const Args& args) {
  Config cfg = loadConfig();
  if (cfg.token.empty()) {
    std::fputs(noTokenText(cfg.api).c_str(), stdout);
    return 1;
  }
  App app(std::move(cfg));
  ensureKeyRegistered(app);
  if (std::optional<int> status = buildTunnels(app, args)) return *status;
  if (startSessions(app) == 0) {
    reportNoTunnel(app);
    return 1;
  }

  // From here on the process ends only through endProcess: app and the stop path stay alive
  // for the detached threads.
  StopPath done;
  auto stop = [&done] { done.stop(); };
  auto update = [&app] { std::thread([&app] { updateAndRestart(app); }).detach(); };
  LinkDeps link = linkDeps(app);
  installSignalWatcher(stop);
  rawModeStep(app, stop, update);
  std::thread([&app, &link] { connectSSH(app, link); }).detach();
  startTask(heartbeatLoop, app);
  startTask(drawLoop, app);
  done.wait();
  shutdown(app);
  endProcess(0);
}

}  // namespace quarvel
