#pragma once

namespace quarvel {

struct App;

// Draws the full-screen dashboard once a second until the quit flag is set.
void drawLoop(App& app);

}  // namespace quarvel
