#pragma once
#include <string>

namespace quarvel {

struct App;

// Ctrl+U: downloads and verifies the announced release, replaces the executable, restarts.
void tryUpdate(App& app);

}  // namespace quarvel
