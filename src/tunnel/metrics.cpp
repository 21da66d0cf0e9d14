#include "tunnel/metrics.h"

#include <algorithm>

namespace quarvel {
namespace {

constexpr Nanos kMinute = 60 * kSecond;

// Keeps only the newest `max` entries, moved to the front of the same storage.
template <class T>
void keepNewest(std::vector<T>& v, size_t max) {
  if (v.size() <= max) return;
  std::move(v.end() - max, v.end(), v.begin());
  v.resize(max);
}

double rateOver(const std::vector<TimePoint>& starts, const TimePoint& now, Nanos window) {
  auto cutoff = now.mono - std::chrono::nanoseconds(window);
  int64_t count = 0;
  for (auto it = starts.rbegin(); it != starts.rend() && !(it->mono < cutoff); ++it) ++count;
  return double(count) / (double(window) / double(kSecond));
}

}  // namespace

void Metrics::connOpened() { connOpenedAt(TimePoint::now()); }

void Metrics::connOpenedAt(const TimePoint& now) {
  std::lock_guard<std::mutex> lock(mu_);
  ++total_;
  ++open_;
  auto cutoff = now.mono - std::chrono::nanoseconds(5 * kMinute);
  auto firstKept = std::find_if(starts_.begin(), starts_.end(),
                                [&](const TimePoint& t) { return !(t.mono < cutoff); });
  starts_.erase(starts_.begin(), firstKept);
  starts_.push_back(now);
}

void Metrics::connClosed(Nanos d) {
  std::lock_guard<std::mutex> lock(mu_);
  if (open_ > 0) --open_;
  durs_.push_back(d);
  keepNewest(durs_, kMaxDurs);
}

void Metrics::addLog(LogEntry e) {
  std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
  MetricsSnapshot s;
  s.total = total_;
  s.open = open_;
  s.rate1 = rateOver(starts_, now, kMinute);
  s.rate5 = rateOver(starts_, now, 5 * kMinute);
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
