/*
 * Formats each AgentEvents callback as one text line, e.g. "link up <note>" or "heartbeat failed
 * <label>". Each line is stored under a mutex, so callbacks from any thread can overlap with calls
 * to lines().
 */
#pragma once
// An AgentEvents that keeps what it was told, one line of text per event, for tests.
#include <mutex>
#include <string>
#include <vector>

#include "state/events.h"

namespace testsupport {

class RecordedEvents : public quarvel::AgentEvents {
 public:
  void link(bool up, const std::string& note) override { add(std::string("link ") + (up ? "up" : "down") + " " + note); }
  void tunnel(const quarvel::TunnelChange& c) override {
    // Indexed by the state's integer value, so the names must follow the declaration order of the
    // enum.
    static const char* const names[] = {"online", "restarted", "failed", "stopped"};
    std::string line = "tunnel " + std::string(names[int(c.state)]) + " " + c.name;
    // The URL and port are added only when a remote port is set.
    if (c.remotePort != 0) line += " " + c.url + " " + std::to_string(c.remotePort);
    if (!c.note.empty()) line += ": " + c.note;
    add(line);
  }
  void heartbeat(bool ok, const std::string& label) override { add(std::string("heartbeat ") + (ok ? "ok " : "failed ") + label); }
  void update(quarvel::UpdateState state, const std::string& version, const std::string& note) override {
    static const char* const names[] = {"offered", "started", "failed", "restarting"};
    add("update " + std::string(names[int(state)]) + " " + version + (note.empty() ? "" : ": " + note));
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so the caller can read it while events keep arriving.
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
