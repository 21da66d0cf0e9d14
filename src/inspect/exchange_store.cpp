/*
 * Keeps the newest exchanges in a deque whose ids run consecutively, so finding an id is
 * arithmetic from the front entry's id. add numbers and links each entry under the mutex, evicts
 * from the front until both limits hold, then wakes waitNewer callers; wake() bumps a counter to
 * end those waits without a new exchange.
 */
#include "inspect/exchange_store.h"

#include <cstdio>
#include <random>

namespace quarvel {
namespace {

// Two random_device draws printed as at least eight hex digits each; snprintf stops at 16 digits
// plus the terminator.
std::string newRun() {
  std::random_device rd;
  char text[17];
  snprintf(text, sizeof text, "%08x%08x", rd(), rd());
  return text;
}

}  // namespace

ExchangeStore::ExchangeStore(size_t maxExchanges, size_t maxBytes)
    : maxExchanges_(maxExchanges), maxBytes_(maxBytes), run_(newRun()) {}

std::shared_ptr<const Exchange> ExchangeStore::add(Exchange e) {
  // Built and measured before the lock: the relay holds it only to link the entry in.
  size_t bytes = footprint(e);
  auto shared = std::make_shared<Exchange>(std::move(e));
  std::vector<Kept> evicted;  // freed after the lock is released
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Numbered under the lock, so deque order and id order always agree and no id is skipped.
    shared->id = ++lastId_;
    kept_.push_back({shared, bytes});
    bytes_ += bytes;
    // An entry larger than maxBytes_ on its own evicts everything, itself included; the returned
    // pointer still holds it.
    while (!kept_.empty() && (kept_.size() > maxExchanges_ || bytes_ > maxBytes_)) {
      bytes_ -= kept_.front().bytes;
      evicted.push_back(std::move(kept_.front()));
      kept_.pop_front();
    }
  }
  added_.notify_all();
  return shared;
}

std::vector<std::shared_ptr<const Exchange>> ExchangeStore::newest(size_t limit, uint64_t after) const {
  std::vector<std::shared_ptr<const Exchange>> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = kept_.rbegin(); it != kept_.rend() && out.size() < limit; ++it) {
    // Ids fall while walking back, so the first id at or below after ends the scan: ids 3 to 9
    // with after 6 and limit 10 give 9, 8, 7.
    if (it->exchange->id <= after) break;
    out.push_back(it->exchange);
  }
  return out;
}

std::vector<std::shared_ptr<const Exchange>> ExchangeStore::since(uint64_t after) const {
  std::vector<std::shared_ptr<const Exchange>> out;
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_.empty()) return out;
  uint64_t first = kept_.front().exchange->id;
  // With first 5 and after 7, id 8 sits at index 3; an after at or past the newest id gives an
  // index past the end, so nothing.
  size_t from = after < first ? 0 : size_t(after - first + 1);
  for (size_t i = from; i < kept_.size(); ++i) out.push_back(kept_[i].exchange);
  return out;
}

std::shared_ptr<const Exchange> ExchangeStore::find(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_.empty()) return nullptr;
  uint64_t first = kept_.front().exchange->id;
  if (id < first || id - first >= kept_.size()) return nullptr;
  return kept_[size_t(id - first)].exchange;
}

uint64_t ExchangeStore::lastId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastId_;
}

uint64_t ExchangeStore::waitNewer(uint64_t after, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // Only a wake() after this snapshot ends the wait, and the predicate absorbs spurious wakeups;
  // on timeout lastId_ may still be at or below after.
  uint64_t wakes = wakes_;
  added_.wait_for(lock, limit, [&] { return lastId_ > after || wakes_ != wakes; });
  return lastId_;
}

void ExchangeStore::wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++wakes_;
  }
  added_.notify_all();
}

size_t ExchangeStore::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_.size();
}

size_t ExchangeStore::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

}  // namespace quarvel
