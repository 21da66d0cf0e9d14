// What counting connections costs the I/O thread: 5,000 openings a second with the 5-minute
// rate window full (1.5 M openings), fed through connOpenedAt with simulated times 200 µs
// apart. Prints the CPU time per connOpened+connClosed, per snapshot(200) and the heap the
// full window holds.
#include <malloc.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "state/metrics.h"

using namespace quarvel;

namespace {

constexpr int kRate = 5000;
constexpr Nanos kGap = kSecond / kRate;
constexpr int64_t kWindowOpenings = int64_t(kRate) * 300;

// CPU time of this thread: the machine may be busy with other work.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

const TimePoint kBase = TimePoint::now();

TimePoint at(int64_t opening) {
  auto d = std::chrono::nanoseconds(opening * kGap);
  return {kBase.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(d), kBase.mono + d};
}

volatile double gSink = 0;

}  // namespace

int main(int argc, char** argv) {
  double budget = argc > 1 ? std::atof(argv[1]) : 1.0;  // CPU seconds per measurement
  size_t heapBefore = heapInUse();
  Metrics m;
  int64_t t = 0;
  for (; t < kWindowOpenings; ++t) {
    m.connOpenedAt(at(t));
    m.connClosed(Nanos(t % 1000) * kMillisecond);
  }
  for (int i = 0; i < int(Metrics::kMaxLog); ++i) {
    m.addLog(LogEntry{at(t), "web", "GET", "/api/items?page=2&sort=name", 200, 1000, 2048});
  }
  size_t heapFull = heapInUse() - heapBefore;

  // Bounded both by CPU time and by count, checked every few operations.
  long ops = 0;
  double t0 = cpuSeconds(), spent = 0;
  while (spent < budget && ops < 5'000'000) {
    for (int k = 0; k < 16; ++k, ++ops, ++t) {
      m.connOpenedAt(at(t));
      m.connClosed(Nanos(t % 1000) * kMillisecond);
    }
    spent = cpuSeconds() - t0;
  }
  double perConn = spent / double(ops);

  long snaps = 0;
  t0 = cpuSeconds();
  spent = 0;
  while (spent < budget && snaps < 200'000) {
    MetricsSnapshot s = m.snapshotAt(200, at(t));
    gSink = gSink + s.rate1 + s.rate5 + double(s.log.size());
    ++snaps;
    spent = cpuSeconds() - t0;
  }
  double perSnapshot = spent / double(snaps);

  MetricsSnapshot s = m.snapshotAt(200, at(t));
  std::printf("connection counting at %d conn/s with the 5-minute window full (%lld openings)\n", kRate,
              (long long)kWindowOpenings);
  std::printf("  connOpened+connClosed   %12.1f ns/conn   (%ld measured)\n", perConn * 1e9, ops);
  std::printf("  I/O-thread time         %12.2f ms per second of traffic\n", perConn * kRate * 1e3);
  std::printf("  snapshot(200)           %12.1f us/call   (%ld measured)\n", perSnapshot * 1e6, snaps);
  std::printf("  heap held, full window  %12.1f MB\n", double(heapFull) / 1e6);
  std::printf("  check: rate1 %.1f/s rate5 %.1f/s\n", s.rate1, s.rate5);
  return 0;
}
