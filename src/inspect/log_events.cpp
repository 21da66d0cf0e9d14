/*
 * Builds the LogEvent of each agent event. Most fill their fields at once; the exchange event
 * copies the values it needs and leaves building the JSON to a callback run later. Labels and
 * reasons pass through stripColours first.
 */
#include "inspect/log_events.h"

#include <optional>

namespace quarvel {

using nlohmann::ordered_json;

namespace {

// A value outside the listed enumerators gets an empty name.
const char* name(TunnelState s) {
  switch (s) {
    case TunnelState::Online:
      return "online";
    case TunnelState::Restarted:
      return "restarted";
    case TunnelState::Failed:
      return "failed";
    case TunnelState::Stopped:
      return "stopped";
  }
  return "";
}

const char* name(UpdateState s) {
  switch (s) {
    case UpdateState::Offered:
      return "offered";
    case UpdateState::Started:
      return "started";
    case UpdateState::Failed:
      return "failed";
    case UpdateState::Restarting:
      return "restarting";
  }
  return "";
}

}  // namespace

LogEvent startEvent(const std::string& version, const std::vector<std::string>& args, const std::string& inspector) {
  LogEvent e{"start"};
  e.fields["version"] = version;
  e.fields["args"] = args;
  // No inspector is written as JSON null rather than an empty string.
  e.fields["inspector"] = inspector.empty() ? ordered_json(nullptr) : ordered_json(inspector);
  return e;
}

LogEvent linkEvent(bool up, const std::string& note) {
  LogEvent e{"link"};
  e.fields["state"] = up ? "up" : "down";
  e.fields["note"] = note;
  return e;
}

LogEvent tunnelEvent(const TunnelChange& c) {
  LogEvent e{"tunnel"};
  e.fields["state"] = name(c.state);
  e.fields["tunnel"] = c.name;
  if (c.state == TunnelState::Online || c.state == TunnelState::Restarted) {
    e.fields["url"] = c.url;
    e.fields["remote_port"] = c.remotePort;
  }
  if (c.state == TunnelState::Failed) e.fields["note"] = c.note;
  return e;
}

LogEvent exchangeEvent(const Exchange& x) {
  // Only the values are taken here, on the relay's thread; the writer makes the JSON.
  struct Values {
    uint64_t id, replayOf;
    std::string tunnel, method, path;
    std::optional<int> status;
    Nanos duration;
    int64_t requestBytes, responseBytes;
  };
  // A missing request or response gives an empty method and path, a null status and zero sizes.
  Values v{x.id,
           x.replayOf,
           x.conn.tunnel,
           x.request ? x.request->method : "",
           x.request ? x.request->path : "",
           x.response ? std::optional<int>(x.response->status) : std::nullopt,
           x.duration,
           x.request ? x.request->body.size : 0,
           x.response ? x.response->body.size : 0};
  LogEvent e{"exchange"};
  // Counts the struct and the characters of its strings, the memory the deferred callback holds
  // until it runs.
  e.laterBytes = sizeof(Values) + v.tunnel.size() + v.method.size() + v.path.size();
  e.later = [v = std::move(v)](ordered_json& f) {
    // The store numbers from 1, so an id of 0 is left out; a replayOf of 0 likewise leaves out
    // replay_of.
    if (v.id) f["id"] = v.id;
    f["tunnel"] = v.tunnel;
    f["method"] = v.method;
    f["path"] = v.path;
    f["status"] = v.status ? ordered_json(*v.status) : ordered_json(nullptr);
    // Cut to whole thousandths before dividing, so 1234567 becomes 1234 and then 1.234.
    f["duration_ms"] = double(v.duration / 1000) / 1000.0;
    f["bytes"] = {{"request", v.requestBytes}, {"response", v.responseBytes}};
    if (v.replayOf) f["replay_of"] = v.replayOf;
  };
  return e;
}

LogEvent heartbeatEvent(bool ok, const std::string& label) {
  LogEvent e{"heartbeat"};
  e.fields["state"] = ok ? "ok" : "failed";
  e.fields["label"] = stripColours(label);
  return e;
}

LogEvent updateEvent(UpdateState state, const std::string& version, const std::string& note) {
  LogEvent e{"update"};
  e.fields["state"] = name(state);
  e.fields["version"] = version;
  if (state == UpdateState::Failed) e.fields["note"] = note;
  return e;
}

LogEvent stopEvent(int status, const std::string& reason) {
  LogEvent e{"stop"};
  e.fields["status"] = status;
  std::string why = stripColours(reason);
  // Spaces and line breaks are trimmed at both ends; a reason that is only those leaves the key
  // out.
  size_t b = why.find_first_not_of(" \r\n"), end = why.find_last_not_of(" \r\n");
  if (b != std::string::npos) e.fields["reason"] = why.substr(b, end - b + 1);
  return e;
}

std::string stripColours(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Everything from ESC '[' to the next 'm' is dropped: "\033[1;32mok\033[0m" becomes "ok". An
    // ESC with no 'm' after it stays as plain text.
    if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t end = s.find('m', i + 2);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace quarvel
