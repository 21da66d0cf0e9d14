#pragma once
// Mode "all" of the run sequence: which reserved endpoints run on this device.
#include <optional>
#include <string>
#include <vector>

#include "api/endpoints.h"
#include "state/error.h"

namespace quarvel {

struct App;

// A run that ends before its tunnels start: the exit status, and what to print.
struct EarlyEnd {
  int status;
  std::string text;
};

// Appends the tunnels of the chosen endpoints to app.tunnels (at least one), or says why there
// are none and how the run ends.
std::optional<EarlyEnd> pickTunnels(App& app, bool select);

// The whole text printed when the listing failed or is empty (the run then ends with status
// 1); empty when there are endpoints to choose from.
std::string endpointListFailure(const Result<std::vector<remoteEndpoint>>& list, const std::string& api);

}  // namespace quarvel
