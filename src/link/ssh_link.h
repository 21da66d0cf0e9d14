#pragma once

namespace quarvel {

struct App;

// Keeps the one SSH connection to the gateway up until the quit flag is set.
void connectSSH(App& app);

}  // namespace quarvel
