#pragma once
#include <map>
#include <optional>
#include <string>

#include "state/clock.h"
#include "ui/frame.h"
#include "ui/terminal.h"

namespace quarvel {

struct App;

// The dashboard's answers to probeLocal, kept between frames.
struct ProbeCache {
  std::optional<std::map<std::string, bool>> probes;
  TimePoint probedAt;
};

// Draws the full-screen dashboard once a second until the quit flag is set.
void drawLoop(App& app, Terminal& term);
// Draws one frame with a single write to standard output.
void draw(App& app, Terminal& term, ProbeCache& cache);
// What a frame shows of the agent state, copied under app.mu.
DashState copyDashState(App& app);
// True when a TCP connection to the target could be made within 300 ms. Answers are cached
// and the cache is emptied when it is more than 4 s old.
bool probeLocal(ProbeCache& cache, const std::string& target);

struct ScreenSize {
  int width = 100;
  int height = 30;
};
// Size of the terminal on standard output; 100 x 30 when there is none.
ScreenSize termSize();

}  // namespace quarvel
