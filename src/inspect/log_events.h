#pragma once
// The events of the event log, built from plain values where the state changes.
#include <cstdint>
#include <string>

#include "inspect/event_log.h"
#include "inspect/exchange.h"

namespace quarvel {

LogEvent startEvent(const std::string& version, const std::string& cmdline, const std::string& inspector);
// up: the link came up; otherwise it went down with the note.
LogEvent linkEvent(bool up, const std::string& note);
// state: "online" (with url and remote port), "restarted" (a new session: url and remote port
// again) or "stopped".
LogEvent tunnelEvent(const std::string& state, const std::string& name, const std::string& url, int remotePort);
LogEvent exchangeEvent(const Exchange& e);
// The heartbeat label loses its colour sequences.
LogEvent heartbeatEvent(bool ok, const std::string& label);
// state: "offered", "started", "failed" (with the note) or "restarting".
LogEvent updateEvent(const std::string& state, const std::string& version, const std::string& note);
LogEvent stopEvent();

// Text without ANSI colour sequences ("\033[...m").
std::string stripColours(const std::string& s);

}  // namespace quarvel
