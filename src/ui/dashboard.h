#pragma once
#include <string>

#include "ui/frame.h"

namespace quarvel {

struct App;

// Draws the full-screen dashboard once a second until the quit flag is set.
void drawLoop(App& app);
// Draws one frame with a single write to standard output.
void draw(App& app);
// What a frame shows of the agent state, copied under app.mu.
DashState copyDashState(App& app);
// True when a TCP connection to the target could be made within 300 ms. Answers are cached
// and the cache is emptied when it is more than 4 s old. Dashboard task only.
bool probeLocal(App& app, const std::string& target);

struct ScreenSize {
  int width = 100;
  int height = 30;
};
// Size of the terminal on standard output; 100 x 30 when there is none.
ScreenSize termSize();

}  // namespace quarvel
