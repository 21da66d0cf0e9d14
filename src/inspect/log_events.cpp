#include "inspect/log_events.h"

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
  LogEvent e{"exchange"};
  if (x.id) e.fields["id"] = x.id;
  e.fields["tunnel"] = x.conn.tunnel;
  e.fields["method"] = x.request ? x.request->method : "";
  e.fields["path"] = x.request ? x.request->path : "";
  e.fields["status"] = x.response ? ordered_json(x.response->status) : ordered_json(nullptr);
  e.fields["duration_ms"] = double(x.duration / 1000) / 1000.0;
  e.fields["bytes"] = {{"request", x.request ? x.request->body.size : 0},
                       {"response", x.response ? x.response->body.size : 0}};
  if (x.replayOf) e.fields["replay_of"] = x.replayOf;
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
