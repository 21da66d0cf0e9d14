#pragma once
// Where finished exchanges go while capture is on: the store the inspector serves, the event
// log, or both.
#include <memory>

#include "inspect/connection_capture.h"
#include "inspect/event_log.h"
#include "inspect/exchange_store.h"
#include "state/connection_tap.h"

namespace quarvel {

class CaptureHub final : public ExchangeSink {
 public:
  // What the captures of all connections keep together for exchanges still under way.
  static constexpr size_t kOpenBytes = 32 * 1024 * 1024;

  // Either may be null: the inspector or the event log is off.
  CaptureHub(std::shared_ptr<ExchangeStore> store, std::shared_ptr<EventLog> log);

  void captured(Exchange e) override { record(std::move(e)); }
  // Keeps the exchange and logs it; the kept exchange (with its id), or nullptr without a store.
  std::shared_ptr<const Exchange> record(Exchange e);

  const std::shared_ptr<ExchangeStore>& store() const { return store_; }
  // Body bytes worth keeping per message: none when nothing will show them.
  size_t bodyLimit() const { return store_ ? CapturedBody::kLimit : 0; }
  const std::shared_ptr<CaptureBudget>& openBudget() const { return open_; }

 private:
  std::shared_ptr<ExchangeStore> store_;
  std::shared_ptr<EventLog> log_;
  std::shared_ptr<CaptureBudget> open_ = std::make_shared<CaptureBudget>(kOpenBytes);
};

// A tap for every relayed connection that captures its exchanges into the hub; connections
// are numbered 1, 2, 3 ... in the order they were dialled.
TapFactory captureTaps(const std::shared_ptr<CaptureHub>& hub);

}  // namespace quarvel
