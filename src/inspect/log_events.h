#pragma once
// The events of the event log, built from plain values where the state changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inspect/event_log.h"
#include "inspect/exchange.h"
#include "state/events.h"

namespace quarvel {

// args: the command line after the program name; inspector: its address, empty when off.
LogEvent startEvent(const std::string& version, const std::vector<std::string>& args, const std::string& inspector);
// up: the link came up; otherwise it went down with the note.
LogEvent linkEvent(bool up, const std::string& note);
LogEvent tunnelEvent(const TunnelChange& change);
LogEvent exchangeEvent(const Exchange& e);
// The heartbeat label loses its colour sequences.
LogEvent heartbeatEvent(bool ok, const std::string& label);
LogEvent updateEvent(UpdateState state, const std::string& version, const std::string& note);
// The end of the run; when it ended before running, with what it printed as the reason
// (without colour sequences).
LogEvent stopEvent(int status, const std::string& reason = "");

// The agent's events as lines of the event log.
class LoggedEvents final : public AgentEvents {
 public:
  // newer: whether an announced version is newer than this agent, and so offered to the user.
  LoggedEvents(std::shared_ptr<EventLog> log, std::function<bool(const std::string& version)> newer)
      : log_(std::move(log)), newer_(std::move(newer)) {}
  void link(bool up, const std::string& note) override { log_->emit(linkEvent(up, note)); }
  void tunnel(const TunnelChange& change) override { log_->emit(tunnelEvent(change)); }
  void heartbeat(bool ok, const std::string& label) override { log_->emit(heartbeatEvent(ok, label)); }
  void update(UpdateState state, const std::string& version, const std::string& note) override {
    if (state == UpdateState::Offered && !newer_(version)) return;
    log_->emit(updateEvent(state, version, note));
  }

 private:
  std::shared_ptr<EventLog> log_;
  std::function<bool(const std::string& version)> newer_;
};

// Text without ANSI colour sequences ("\033[...m").
std::string stripColours(const std::string& s);

}  // namespace quarvel
