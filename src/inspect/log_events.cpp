#include "inspect/log_events.h"

#include <optional>

namespace quarvel {

using nlohmann::ordered_json;

LogEvent startEvent(const std::string& version, const std::string& cmdline, const std::string& inspector) {
  LogEvent e{"start"};
  e.fields["version"] = version;
  e.fields["command"] = cmdline;
  e.fields["inspector"] = inspector.empty() ? ordered_json(nullptr) : ordered_json(inspector);
  return e;
}

LogEvent linkEvent(bool up, const std::string& note) {
  LogEvent e{"link"};
  e.fields["state"] = up ? "up" : "down";
  e.fields["note"] = note;
  return e;
}

LogEvent tunnelEvent(const std::string& state, const std::string& name, const std::string& url, int remotePort) {
  LogEvent e{"tunnel"};
  e.fields["state"] = state;
  e.fields["tunnel"] = name;
  if (state != "stopped") {
    e.fields["url"] = url;
    e.fields["remote_port"] = remotePort;
  }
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
  e.later = [v = std::move(v)](ordered_json& f) {
    if (v.id) f["id"] = v.id;
    f["tunnel"] = v.tunnel;
    f["method"] = v.method;
    f["path"] = v.path;
    f["status"] = v.status ? ordered_json(*v.status) : ordered_json(nullptr);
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

LogEvent updateEvent(const std::string& state, const std::string& version, const std::string& note) {
  LogEvent e{"update"};
  e.fields["state"] = state;
  e.fields["version"] = version;
  if (!note.empty()) e.fields["note"] = note;
  return e;
}

LogEvent stopEvent() { return LogEvent{"stop"}; }

std::string stripColours(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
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
