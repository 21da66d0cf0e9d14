#include "api/session.h"

#include "state/app.h"

namespace quarvel {

bool startSession(App&, Tunnel& t) {
  t.note = "sessions not built yet";
  return false;
}
int heartbeat(App&, int64_t, const usageDelta&) { return 0; }
void setLatest(App&, const std::string&) {}
void heartbeatLoop(App&) {}
void stopSessions(App&) {}

}  // namespace quarvel
