#include "api/session.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "state/palette.h"
#include "state/version.h"

namespace quarvel {
namespace {

#ifdef __APPLE__
constexpr const char* kAgentOS = "darwin";
#else
constexpr const char* kAgentOS = "linux";
#endif

const std::string kHiccupLabel = std::string(color::warn) + "network hiccup, retrying" + color::text;
const std::string kRecoveredLabel = std::string(color::warn) + "session recovered" + color::text;

std::string sessionPath(int64_t id) { return "/api/agent/sessions/" + std::to_string(id); }

nlohmann::json sessionRequest(const Tunnel& t) {
  nlohmann::json req = {
      {"local_host", t.localHost},
      {"local_port", t.localPort},
      {"protocol", "http"},
      {"agent_os", kAgentOS},
      {"agent_version", agentVersion},
  };
  if (!t.slug.empty()) req["endpoint"] = t.slug;
  if (!t.hostHeader.empty()) req["host_header"] = t.hostHeader;
  return req;
}

// Takes the whole unreported usage, leaving zero behind for the relays to add to.
usageDelta takeUsage(Tunnel& t) {
  usageDelta d;
  d.BytesIn = t.bytesIn.exchange(0);
  d.BytesOut = t.bytesOut.exchange(0);
  d.Requests = t.requests.exchange(0);
  return d;
}

// Gives back usage the service did not accept, on top of what came in meanwhile.
void giveBack(Tunnel& t, const usageDelta& d) {
  t.bytesIn.fetch_add(d.BytesIn);
  t.bytesOut.fetch_add(d.BytesOut);
  t.requests.fetch_add(d.Requests);
}

int64_t sessionOf(Tunnel& t) EXCLUDES(t.mu) {
  MutexLock lock(t.mu);
  return t.sessionID;
}

// Starts a fresh session for a tunnel whose session the service no longer accepts. The old
// listener is taken out under the lock but closed after it: closing waits for the gateway.
bool restartSession(const Sessions& s, Tunnel& t) EXCLUDES(t.mu) {
  if (!startSession(s, t)) return false;
  std::shared_ptr<RemoteListener> old;
  {
    MutexLock lock(t.mu);
    old.swap(t.listener);
  }
  if (old) old->close();
  return true;
}

// Keeps the service's answer to a session request in the tunnel. change says what became of
// the tunnel, news whether to tell it: not a failure with the same reason as the last one.
bool recordSession(const Sessions& s, Tunnel& t, const Result<int>& status, const nlohmann::json& answer,
                   TunnelChange& change, bool& news) EXCLUDES(t.mu) {
  MutexLock lock(t.mu);
  int64_t id = status.ok() ? jsonInt(answer, "session_id") : 0;
  if (!status.ok() || status.value() != 201 || id == 0) {
    change.note = status.ok() ? failureText(status.value(), answer) : status.error().text();
    news = change.note != t.note;
    t.note = change.note;
    return false;
  }
  // A first session is told once its listener is open (online); a new one in place of a
  // session the service dropped is told here.
  news = t.sessionID != 0;
  change.state = TunnelState::Restarted;
  t.sessionID = id;
  const nlohmann::json* endpoint = jsonField(answer, "endpoint");
  t.url = endpoint ? jsonString(*endpoint, "url") : "";
  t.remotePort = int(jsonInt(answer, "remote_port"));
  t.note.clear();
  change.url = t.url;
  change.remotePort = t.remotePort;
  int64_t interval = jsonInt(answer, "heartbeat_interval");
  if (interval > 0) {
    s.heartbeat.mu.AssertHeld();  // the same mutex as the tunnel's
    s.heartbeat.hbInterval = int(std::min<int64_t>(interval, INT_MAX));
  }
  return true;
}

}  // namespace

bool startSession(const Sessions& s, Tunnel& t) {
  nlohmann::json req = sessionRequest(t);
  nlohmann::json answer = nlohmann::json::object();
  Result<int> status = api(s.api, "POST", "/api/agent/sessions", &req, &answer);
  setLatest(s, jsonString(answer, "latest_version"));
  TunnelChange change{TunnelState::Failed, t.name};
  bool news = false;
  bool started = recordSession(s, t, status, answer, change, news);
  if (news) s.events.tunnel(change);
  return started;
}

int heartbeat(const Sessions& s, int64_t sessionID, const usageDelta& d) {
  nlohmann::json body = {{"bytes_in", d.BytesIn}, {"bytes_out", d.BytesOut}, {"requests", d.Requests}};
  nlohmann::json answer = nlohmann::json::object();
  Result<int> status = api(s.api, "POST", sessionPath(sessionID) + "/heartbeat", d.zero() ? nullptr : &body, &answer);
  if (!status.ok()) return 0;
  setLatest(s, jsonString(answer, "latest_version"));
  return status.value();
}

void setLatest(const Sessions& s, const std::string& version) {
  if (version.empty()) return;
  {
    MutexLock lock(s.update.mu);
    if (s.update.latestVersion == version) return;
    s.update.latestVersion = version;
  }
  s.events.update(UpdateState::Offered, version, "");
}

std::string heartbeatCycle(const Sessions& s) {
  bool hiccup = false;
  bool recovered = false;
  for (const auto& tp : s.tunnels) {
    Tunnel& t = *tp;
    int64_t id = sessionOf(t);
    if (id == 0) {
      if (startSession(s, t)) recovered = true;
      continue;
    }
    usageDelta taken = takeUsage(t);
    int status = heartbeat(s, id, taken);
    if (status == 200) continue;
    giveBack(t, taken);
    if (status == 0 || status >= 500) {
      hiccup = true;
    } else if (restartSession(s, t)) {
      recovered = true;
    }
  }
  std::string label = hiccup ? kHiccupLabel : recovered ? kRecoveredLabel : "just now";
  MutexLock lock(s.heartbeat.mu);
  s.heartbeat.hbLabel = label;
  return label;
}

void heartbeatLoop(const Sessions& s) {
  std::string told;
  while (!s.quit.isSet()) {
    int interval;
    {
      MutexLock lock(s.heartbeat.mu);
      interval = s.heartbeat.hbInterval;
    }
    if (s.quit.waitFor(std::chrono::seconds(interval))) return;
    std::string label = heartbeatCycle(s);
    if (label == told) continue;
    told = label;
    s.events.heartbeat(label != kHiccupLabel, label);
  }
}

void stopSessions(const Sessions& s) {
  for (const auto& tp : s.tunnels) {
    Tunnel& t = *tp;
    int64_t id = sessionOf(t);
    if (id == 0) continue;
    usageDelta last = takeUsage(t);
    if (!last.zero()) heartbeat(s, id, last);
    api(s.api, "DELETE", sessionPath(id), nullptr, nullptr);
    s.events.tunnel({TunnelState::Stopped, t.name});
  }
}

}  // namespace quarvel
