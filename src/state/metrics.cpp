#include "state/metrics.h"

#include <algorithm>

namespace quarvel {
namespace {

constexpr Nanos kMinute = 60 * kSecond;

int64_t monoNanos(const TimePoint& t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.mono.time_since_epoch()).count();
}

// Openings from the newest back to the first one before the cut-off, per second of the window.
// That first one is the last entry whose `earliest` is before the cut-off.
template <class Starts>
double rateOver(const Starts& starts, int64_t now, Nanos window) {
  int64_t cutoff = now - window;
  auto counted = std::partition_point(starts.begin(), starts.end(),
                                      [&](const auto& o) { return o.earliest < cutoff; });
  return double(starts.end() - counted) / (double(window) / double(kSecond));
}

}  // namespace

void Metrics::connOpened() { connOpenedAt(TimePoint::now()); }

void Metrics::connOpenedAt(const TimePoint& now) {
  MutexLock lock(mu_);
  ++total_;
  ++open_;
  int64_t at = monoNanos(now);
  int64_t cutoff = at - 5 * kMinute;
  // Only the front is pruned, up to the first opening inside the window.
  while (!starts_.empty() && starts_.front().at < cutoff) starts_.pop_front();
  // An opening entered behind a later one lowers `earliest` before it; times step back by
  // the few ns between a clock reading and the lock, so this touches only the last few.
  for (auto it = starts_.rbegin(); it != starts_.rend() && it->earliest > at; ++it) it->earliest = at;
  starts_.push_back({at, at});
}

void Metrics::connClosed(Nanos d) {
  MutexLock lock(mu_);
  if (open_ > 0) --open_;
  // Once full, the newest duration takes the oldest one's slot: the percentiles sort a copy,
  // so the order kept does not matter, and shifting 512 entries per connection would.
  if (durs_.size() < kMaxDurs) {
    durs_.push_back(d);
    return;
  }
  durs_[dursHead_] = d;
  dursHead_ = (dursHead_ + 1) % kMaxDurs;
}

void Metrics::addLog(LogEntry e) {
  MutexLock lock(mu_);
  // Once full, the newest entry takes the oldest one's slot: the relay logs every response
  // under this lock, and shifting 200 entries each time cost more than parsing them.
  if (log_.size() < kMaxLog) {
    log_.push_back(std::move(e));
    return;
  }
  log_[logHead_] = std::move(e);
  logHead_ = (logHead_ + 1) % kMaxLog;
}

MetricsSnapshot Metrics::snapshot(int n) { return snapshotAt(n, TimePoint::now()); }

MetricsSnapshot Metrics::snapshotAt(int n, const TimePoint& now) {
  MutexLock lock(mu_);
  MetricsSnapshot s;
  s.total = total_;
  s.open = open_;
  s.rate1 = rateOver(starts_, monoNanos(now), kMinute);
  s.rate5 = rateOver(starts_, monoNanos(now), 5 * kMinute);
  if (!durs_.empty()) {
    std::vector<Nanos> sorted = durs_;
    std::sort(sorted.begin(), sorted.end());
    size_t k = sorted.size();
    size_t i50 = std::min(k / 2, k - 1);
    size_t i90 = std::min(9 * k / 10, k - 1);  // = floor(0.9 k) for k <= 512
    s.p50 = sorted[i50];
    s.p90 = sorted[i90];
  }
  if (n > 0 && !log_.empty()) {
    size_t k = log_.size();
    size_t m = std::min(size_t(n), k);
    s.log.reserve(m);
    for (size_t i = k - m; i < k; ++i) s.log.push_back(log_[(logHead_ + i) % k]);
  }
  return s;
}

}  // namespace quarvel
