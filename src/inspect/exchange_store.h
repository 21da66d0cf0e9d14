#pragma once
// The newest captured exchanges, within a count and a byte budget, oldest evicted first. The
// relay hands each finished exchange over under a short lock; readers (the inspector's server
// threads) take shared references and never hold the lock while they work.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inspect/exchange.h"

namespace quarvel {

class ExchangeStore {
 public:
  static constexpr size_t kMaxExchanges = 500;
  static constexpr size_t kMaxBytes = 64 * 1024 * 1024;

  explicit ExchangeStore(size_t maxExchanges = kMaxExchanges, size_t maxBytes = kMaxBytes);
  ExchangeStore(const ExchangeStore&) = delete;
  ExchangeStore& operator=(const ExchangeStore&) = delete;

  // Gives the exchange the next id, keeps it and evicts the oldest beyond the limits.
  std::shared_ptr<const Exchange> add(Exchange e);

  // Up to limit exchanges with an id above `after`, newest first.
  std::vector<std::shared_ptr<const Exchange>> newest(size_t limit, uint64_t after = 0) const;
  // Every kept exchange with an id above `after`, oldest first.
  std::vector<std::shared_ptr<const Exchange>> since(uint64_t after) const;
  // nullptr when the id was never given or has been evicted.
  std::shared_ptr<const Exchange> find(uint64_t id) const;

  // The id of the newest exchange ever added; 0 before the first.
  uint64_t lastId() const;
  // Names this store's ids, which a store of the next run of the agent gives again from 1.
  const std::string& run() const { return run_; }
  // Waits until an exchange newer than `after` was added, the time is up or wake() was
  // called; returns lastId().
  uint64_t waitNewer(uint64_t after, std::chrono::milliseconds limit);
  // Ends every waitNewer now (for shutdown).
  void wake();

  size_t size() const;
  size_t bytes() const;

 private:
  struct Kept {
    std::shared_ptr<const Exchange> exchange;
    size_t bytes;
  };

  const size_t maxExchanges_;
  const size_t maxBytes_;
  const std::string run_;
  mutable std::mutex mu_;
  std::condition_variable added_;
  std::deque<Kept> kept_;  // ids ascending and consecutive
  size_t bytes_ = 0;
  uint64_t lastId_ = 0;
  uint64_t wakes_ = 0;
};

}  // namespace quarvel
