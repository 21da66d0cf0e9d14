#pragma once
// Mode "all" of the run sequence: which reserved endpoints run on this device.
#include <optional>
#include <string>
#include <vector>

#include "api/endpoints.h"
#include "state/error.h"

namespace quarvel {

struct App;

// Appends the tunnels of the chosen endpoints to app.tunnels (at least one), or prints why
// there are none and gives the exit status the run ends with.
std::optional<int> pickTunnels(App& app, bool select);

// The whole text printed when the listing failed or is empty (the run then ends with status
// 1); empty when there are endpoints to choose from.
std::string endpointListFailure(const Result<std::vector<remoteEndpoint>>& list, const std::string& api);

}  // namespace quarvel
