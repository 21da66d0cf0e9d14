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
// restore the terminal and write their last screen, so nothing written here can land after
// that screen and leave the cursor hidden in the user's shell.
void writeScreen(App& app, Terminal& term, std::string_view s) { term.writeUnlessQuit(s, app.quit); }

}  // namespace

ScreenSize termSize() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 1 || ws.ws_row < 1) return {};
  return {int(ws.ws_col), int(ws.ws_row)};
}

bool probeLocal(ProbeCache& cache, const std::string& target) {
  TimePoint now = TimePoint::now();
  if (!cache.probes || since(cache.probedAt, now) > kProbeCacheAge) {
    cache.probes.emplace();
    cache.probedAt = now;
  }
  auto it = cache.probes->find(target);
  if (it != cache.probes->end()) return it->second;
  bool ok = canConnect(target, kProbeLimit);
  (*cache.probes)[target] = ok;
  return ok;
}

DashState copyDashState(App& app) {
  DashState st;
  MutexLock lock(app.mu);
  // Every record below shares app.mu.
  app.link.mu.AssertHeld();
  app.heartbeat.mu.AssertHeld();
  app.update.mu.AssertHeld();
  st.sshUp = app.link.sshUp;
  st.sshNote = app.link.sshNote;
  st.inspector = app.inspector;
  st.logNote = app.logNote;
  st.rows.reserve(app.tunnels.size());
  for (const auto& t : app.tunnels) {
    t->mu.AssertHeld();
    st.rows.push_back({t->name, t->url, t->note, localTarget(t->localHost, t->localPort)});
  }
  st.hbInterval = app.heartbeat.hbInterval;
  st.hbLabel = app.heartbeat.hbLabel;
  st.latestVersion = app.update.latestVersion;
  st.cmdline = app.cmdline;
  st.updateNote = app.update.updateNote;
  st.updating = app.update.updating;
  return st;
}

void draw(App& app, Terminal& term, ProbeCache& cache) {
  DashState st = copyDashState(app);
  ScreenSize size = termSize();
  std::vector<std::string> top =
      topBlock(st, [&](const std::string& target) { return probeLocal(cache, target); });
  MetricsSnapshot snap = app.metrics.snapshot(200);
  writeScreen(app, term, composeFrame(st, std::move(top), snap, size.width, size.height));
}

void drawLoop(App& app, Terminal& term) {
  using Clock = std::chrono::steady_clock;
  ProbeCache cache;
  writeScreen(app, term, "\033]0;quarvel\a");
  writeScreen(app, term, "\033[48;5;234m\033[38;5;252m\033[2J\033[H\033[?25l");
  draw(app, term, cache);
  // A 1 s ticker: a slow frame delays the next one, and ticks that fell due meanwhile
  // collapse into one that fires at once.
  auto next = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    std::this_thread::sleep_until(next);
    if (app.quit.isSet()) return;
    draw(app, term, cache);
    auto now = Clock::now();
    next += std::chrono::seconds(1);
    while (next + std::chrono::seconds(1) <= now) next += std::chrono::seconds(1);
  }
}

}  // namespace quarvel
