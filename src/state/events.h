#pragma once
// What the agent reports as its state changes, for whoever records it (the event log). The
// tasks that change the state call these after they have released the agent's mutex; a
// recorder must never block them. By default nothing is recorded.
#include <string>

namespace quarvel {

enum class TunnelState { Online, Restarted, Failed, Stopped };
enum class UpdateState { Offered, Started, Failed, Restarting };

struct TunnelChange {
  TunnelChange(TunnelState s, std::string n) : state(s), name(std::move(n)) {}

  TunnelState state;
  std::string name;
  std::string url;  // online and restarted
  int remotePort = 0;
  std::string note;  // failed: why
};

class AgentEvents {
 public:
  virtual ~AgentEvents() = default;
  // The SSH link came up, or went down with the note the dashboard shows.
  virtual void link(bool /*up*/, const std::string& /*note*/) {}
  virtual void tunnel(const TunnelChange& /*change*/) {}
  // A heartbeat cycle's outcome, when it differs from the last one.
  virtual void heartbeat(bool /*ok*/, const std::string& /*label*/) {}
  // note: why an update failed.
  virtual void update(UpdateState /*state*/, const std::string& /*version*/, const std::string& /*note*/) {}
};

// Records nothing.
inline AgentEvents& noEvents() {
  static AgentEvents none;
  return none;
}

}  // namespace quarvel
