#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "state/clock.h"
#include "state/mutex.h"

namespace quarvel {

// One logged HTTP exchange.
struct LogEntry {
  TimePoint at;        // when the response head had been read
  std::string tunnel;  // tunnel name
  std::string method;  // empty when no request was paired
  std::string path;    // empty when no request was paired
  int status = 0;
  Nanos dur = 0;     // request head to response head; 0 when unpaired
  int64_t size = 0;  // response body bytes after chunked decoding
};

struct MetricsSnapshot {
  int64_t total = 0;
  int64_t open = 0;
  double rate1 = 0;  // openings per second over the last 60 s
  double rate5 = 0;  // openings per second over the last 5 min
  Nanos p50 = 0;
  Nanos p90 = 0;
  std::vector<LogEntry> log;  // oldest first
};

// Connection statistics and the request log. Its mutex is a leaf lock.
class Metrics {
 public:
  static constexpr size_t kMaxDurs = 512;
  static constexpr size_t kMaxLog = 200;

  void connOpened() EXCLUDES(mu_);
  void connClosed(Nanos d) EXCLUDES(mu_);
  void addLog(LogEntry e) EXCLUDES(mu_);
  MetricsSnapshot snapshot(int n) EXCLUDES(mu_);

  // For tests: the same operations at a given time.
  void connOpenedAt(const TimePoint& now) EXCLUDES(mu_);
  MetricsSnapshot snapshotAt(int n, const TimePoint& now) EXCLUDES(mu_);

 private:
  Mutex mu_;
  int64_t total_ GUARDED_BY(mu_) = 0;
  int64_t open_ GUARDED_BY(mu_) = 0;
  // Openings of the last 5 minutes (and older ones until the next opening) in call order.
  // Concurrent callers read the clock before the lock, so times may step back a little;
  // `earliest` is the smallest time from this entry to the newest. It never decreases along
  // the list, so the rate walks' stopping point is found by binary search.
  struct Opening {
    int64_t at;        // monotonic nanoseconds
    int64_t earliest;  // monotonic nanoseconds
  };
  std::deque<Opening> starts_ GUARDED_BY(mu_);
  std::vector<Nanos> durs_ GUARDED_BY(mu_);  // a ring once full: durs_[dursHead_] is the oldest
  size_t dursHead_ GUARDED_BY(mu_) = 0;
  std::vector<LogEntry> log_ GUARDED_BY(mu_);  // a ring once full: log_[logHead_] is the oldest
  size_t logHead_ GUARDED_BY(mu_) = 0;
};

}  // namespace quarvel
