#pragma once
// Account calls: who the token belongs to, the reserved endpoints and this device's pins.
#include <string>
#include <vector>

#include "state/error.h"

namespace quarvel {

struct App;

struct remoteEndpoint {
  std::string Slug;
  std::string LocalHost;
  int LocalPort = 0;
  bool Pinned = false;
  std::string PinnedTo;
};

struct WhoAmI {
  std::string username;
  std::string email;
  Error err;
};

WhoAmI whoAmI(const App& app);

// The endpoints, or the whole text to print before ending with status 1 (failure or none).
struct EndpointList {
  std::vector<remoteEndpoint> endpoints;
  std::string failure;
};
EndpointList listEndpoints(const App& app, bool all);
// Every reserved endpoint (with all = true, also those pinned elsewhere). Prints the failure
// text of listEndpoints and ends the process with status 1 on failure or an empty list.
std::vector<remoteEndpoint> fetchEndpoints(const App& app, bool all);
// Pins the slugs to this device; an empty list is sent as [].
Error pinEndpoints(const App& app, const std::vector<std::string>& slugs);

}  // namespace quarvel
