// Cost of building one dashboard frame: 4 tunnels, 200 request-log entries, a screen 200
// columns wide and tall enough to show every entry. Prints microseconds per frame.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/frame.h"

using namespace quarvel;

// CPU time of this process: on a shared machine wall time also counts other processes.
static double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
  DashState st;
  st.sshUp = true;
  st.cmdline = "quarvel";
  st.hbLabel = "just now";
  st.latestVersion = "0.12.0";
  for (const char* name : {"web", "api-server", "docs", "shop"}) {
    st.rows.push_back({name, std::string("https://") + name + ".example.test", "", "localhost:3000"});
  }
  MetricsSnapshot snap;
  snap.total = 123456;
  snap.open = 12;
  snap.rate1 = 3.25;
  snap.rate5 = 2.5;
  snap.p50 = 12 * kMillisecond;
  snap.p90 = 850 * kMillisecond;
  TimePoint now = TimePoint::now();
  for (int i = 0; i < 200; ++i) {
    snap.log.push_back(LogEntry{now, st.rows[size_t(i) % 4].name, i % 7 ? "GET" : "POST",
                                "/api/v1/items/" + std::to_string(i * 7919) + "?page=" + std::to_string(i),
                                200 + (i % 5) * 100, Nanos(i) * 137 * 1000 * 1000, int64_t(i) * 1733});
  }

  const Probe probe = [](const std::string&) { return true; };
  size_t bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  for (int i = 0; i < iterations; ++i) {
    std::string frame = composeFrame(st, topBlock(st, probe), snap, 200, 230);
    bytes += frame.size();
  }
  auto t1 = std::chrono::steady_clock::now();
  double cpuUs = (cpuSeconds() - c0) * 1e6 / iterations;
  double us = std::chrono::duration<double, std::micro>(t1 - t0).count() / iterations;
  std::printf(
      "frame with 4 tunnels and 200 log lines: %.1f us CPU/frame, %.1f us wall/frame (%zu bytes/frame, %d "
      "frames)\n",
      cpuUs, us, bytes / size_t(iterations), iterations);
  return 0;
}
