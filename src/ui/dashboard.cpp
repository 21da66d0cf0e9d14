#include "ui/dashboard.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "state/app.h"
#include "ui/dial.h"
#include "ui/terminal.h"

namespace quarvel {
namespace {

constexpr Nanos kProbeLimit = 300 * kMillisecond;
constexpr Nanos kProbeCacheAge = 4 * kSecond;

// Output of the dashboard. The shutdown and the update restart set the quit flag before they
// restore the terminal (under termMu) and write their last screen, so nothing written here
// can land after that screen and leave the cursor hidden in the user's shell.
void writeScreen(App& app, std::string_view s) {
  std::lock_guard<std::mutex> g(app.termMu);
  if (app.quit.load()) return;
  writeStdout(s);
}

}  // namespace

ScreenSize termSize() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 1 || ws.ws_row < 1) return {};
  return {int(ws.ws_col), int(ws.ws_row)};
}

bool probeLocal(App& app, const std::string& target) {
  TimePoint now = TimePoint::now();
  if (!app.probes || since(app.probedAt, now) > kProbeCacheAge) {
    app.probes.emplace();
    app.probedAt = now;
  }
  auto it = app.probes->find(target);
  if (it != app.probes->end()) return it->second;
  bool ok = canConnect(target, kProbeLimit);
  (*app.probes)[target] = ok;
  return ok;
}

DashState copyDashState(App& app) {
  DashState st;
  std::lock_guard<std::mutex> g(app.mu);
  st.sshUp = app.sshUp;
  st.sshNote = app.sshNote;
  st.rows.reserve(app.tunnels.size());
  for (const auto& t : app.tunnels)
    st.rows.push_back({t->name, t->url, t->note, localTarget(t->localHost, t->localPort)});
  st.hbInterval = app.hbInterval;
  st.hbLabel = app.hbLabel;
  st.latestVersion = app.latestVersion;
  st.cmdline = app.cmdline;
  st.updateNote = app.updateNote;
  st.updating = app.updating;
  return st;
}

void draw(App& app) {
  DashState st = copyDashState(app);
  ScreenSize size = termSize();
  std::vector<std::string> top =
      topBlock(st, [&](const std::string& target) { return probeLocal(app, target); });
  MetricsSnapshot snap = app.metrics.snapshot(200);
  writeScreen(app, composeFrame(st, std::move(top), snap, size.width, size.height));
}

void drawLoop(App& app) {
  using Clock = std::chrono::steady_clock;
  writeScreen(app, "\033]0;quarvel\a");
  writeScreen(app, "\033[48;5;234m\033[38;5;252m\033[2J\033[H\033[?25l");
  draw(app);
  // A 1 s ticker: a slow frame delays the next one, and ticks that fell due meanwhile
  // collapse into one that fires at once.
  auto next = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    std::this_thread::sleep_until(next);
    if (app.quit.load()) return;
    draw(app);
    auto now = Clock::now();
    next += std::chrono::seconds(1);
    while (next + std::chrono::seconds(1) <= now) next += std::chrono::seconds(1);
  }
}

}  // namespace quarvel
