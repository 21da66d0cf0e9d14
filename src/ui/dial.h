#pragma once
#include <string>

#include "state/clock.h"

namespace quarvel {

// Dials TCP to "host:port" (host in brackets allowed) as the relays dial the local service,
// and closes the connection at once. Name resolution and connecting together take at most
// `limit`.
bool canConnect(const std::string& target, Nanos limit);

}  // namespace quarvel
