#include "cmd/agent.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "api/session.h"
#include "cmd/shutdown.h"
#include "cmd/signals.h"
#include "cmd/stop.h"
#include "config/config.h"
#include "link/agent_key.h"
#include "link/ssh_link.h"
#include "state/app.h"
#include "state/palette.h"
#include "state/text.h"
#include "ui/dashboard.h"
#include "ui/picker.h"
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

void buildTunnels(App& app, const Args& args) {
  if (args.mode == "single") {
    singleTunnel(app, args);
    return;
  }
  app.cmdline = "quarvel";
  pickTunnels(app, args.select);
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

int runAgent(const Args& args) {
  Config cfg = loadConfig();
  requireToken(cfg);
  App app(std::move(cfg));
  ensureKeyRegistered(app);
  buildTunnels(app, args);
  if (startSessions(app) == 0) {
    reportNoTunnel(app);
    return 1;
  }

  // From here on the process ends only through endProcess: app and the stop path stay alive
  // for the detached threads.
  StopPath done;
  auto stop = [&done] { done.stop(); };
  installSignalWatcher(stop);
  rawModeStep(app, stop);
  startTask(connectSSH, app);
  startTask(heartbeatLoop, app);
  startTask(drawLoop, app);
  done.wait();
  shutdown(app);
  endProcess(0);
}

}  // namespace quarvel
