#pragma once
// The events of the event log, built from plain values where the state changes.
#include <cstdint>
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
// status 1 comes with the reason the agent could not run (colour sequences removed).
LogEvent stopEvent(int status, const std::string& reason = "");

// The agent's events as lines of the event log.
class LoggedEvents final : public AgentEvents {
 public:
  explicit LoggedEvents(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void link(bool up, const std::string& note) override { log_->emit(linkEvent(up, note)); }
  void tunnel(const TunnelChange& change) override { log_->emit(tunnelEvent(change)); }
  void heartbeat(bool ok, const std::string& label) override { log_->emit(heartbeatEvent(ok, label)); }
  void update(UpdateState state, const std::string& version, const std::string& note) override {
    log_->emit(updateEvent(state, version, note));
  }

 private:
  std::shared_ptr<EventLog> log_;
};

// Text without ANSI colour sequences ("\033[...m").
std::string stripColours(const std::string& s);

}  // namespace quarvel
