#include "cmd/wiring.h"

#include "link/dial.h"
#include "state/app.h"
#include "tunnel/listeners.h"

namespace quarvel {

LinkDeps linkDeps(App& app) {
  LinkDeps deps;
  deps.dial = [&app] { return dialSSH(app); };
  deps.sleep = [&app](int seconds) { sleepUnlessQuit(app.quit, seconds); };
  deps.serve = [&app](const std::shared_ptr<IoLoop>& link) { maintainListeners(app, link); };
  deps.dropped = [&app] { dropListeners(app); };
  return deps;
}

}  // namespace quarvel
