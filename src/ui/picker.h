#pragma once

namespace quarvel {

struct App;

// Mode "all": appends the chosen reserved endpoints to app.tunnels, or ends the process.
void pickTunnels(App& app, bool select);

}  // namespace quarvel
