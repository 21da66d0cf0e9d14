#include "api/session.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "state/app.h"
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

int64_t sessionOf(App& app, const Tunnel& t) {
  std::lock_guard<std::mutex> lock(app.mu);
  return t.sessionID;
}

// Sleeps the heartbeat interval, waking early once the agent is stopping.
void sleepInterval(App& app, int seconds) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!app.quit.load()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSlice));
  }
}

// Starts a fresh session for a tunnel whose session the service no longer accepts. The old
// listener is taken out under the lock but closed after it: closing waits for the gateway.
bool restartSession(App& app, Tunnel& t) {
  if (!startSession(app, t)) return false;
  std::shared_ptr<RemoteListener> old;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    old.swap(t.listener);
  }
  if (old) old->close();
  return true;
}

}  // namespace

bool startSession(App& app, Tunnel& t) {
  nlohmann::json req = sessionRequest(t);
  nlohmann::json answer = nlohmann::json::object();
  Result<int> status = api(app, "POST", "/api/agent/sessions", &req, &answer);
  setLatest(app, jsonString(answer, "latest_version"));

  std::lock_guard<std::mutex> lock(app.mu);
  if (!status.ok()) {
    t.note = status.error().text();
    return false;
  }
  int64_t id = jsonInt(answer, "session_id");
  if (status.value() != 201 || id == 0) {
    t.note = failureText(status.value(), answer);
    return false;
  }
  t.sessionID = id;
  const nlohmann::json* endpoint = jsonField(answer, "endpoint");
  t.url = endpoint ? jsonString(*endpoint, "url") : "";
  t.remotePort = int(jsonInt(answer, "remote_port"));
  t.note.clear();
  int64_t interval = jsonInt(answer, "heartbeat_interval");
  if (interval > 0) app.hbInterval = int(std::min<int64_t>(interval, INT_MAX));
  return true;
}

int heartbeat(App& app, int64_t sessionID, const usageDelta& d) {
  nlohmann::json body = {{"bytes_in", d.BytesIn}, {"bytes_out", d.BytesOut}, {"requests", d.Requests}};
  nlohmann::json answer = nlohmann::json::object();
  Result<int> status = api(app, "POST", sessionPath(sessionID) + "/heartbeat", d.zero() ? nullptr : &body, &answer);
  if (!status.ok()) return 0;
  setLatest(app, jsonString(answer, "latest_version"));
  return status.value();
}

void setLatest(App& app, const std::string& version) {
  if (version.empty()) return;
  std::lock_guard<std::mutex> lock(app.mu);
  app.latestVersion = version;
}

void heartbeatCycle(App& app) {
  bool hiccup = false;
  bool recovered = false;
  for (const auto& tp : app.tunnels) {
    Tunnel& t = *tp;
    int64_t id = sessionOf(app, t);
    if (id == 0) {
      if (startSession(app, t)) recovered = true;
      continue;
    }
    usageDelta taken = takeUsage(t);
    int status = heartbeat(app, id, taken);
    if (status == 200) continue;
    giveBack(t, taken);
    if (status == 0 || status >= 500) {
      hiccup = true;
    } else if (restartSession(app, t)) {
      recovered = true;
    }
  }
  std::lock_guard<std::mutex> lock(app.mu);
  app.hbLabel = hiccup ? kHiccupLabel : recovered ? kRecoveredLabel : "just now";
}

void heartbeatLoop(App& app) {
  while (!app.quit.load()) {
    int interval;
    {
      std::lock_guard<std::mutex> lock(app.mu);
      interval = app.hbInterval;
    }
    sleepInterval(app, interval);
    if (app.quit.load()) return;
    heartbeatCycle(app);
  }
}

void stopSessions(App& app) {
  for (const auto& tp : app.tunnels) {
    Tunnel& t = *tp;
    int64_t id = sessionOf(app, t);
    if (id == 0) continue;
    usageDelta last = takeUsage(t);
    if (!last.zero()) heartbeat(app, id, last);
    api(app, "DELETE", sessionPath(id), nullptr, nullptr);
  }
}

}  // namespace quarvel
