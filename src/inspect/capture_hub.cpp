/*
 * Sends each finished exchange to the store and the event log, whichever are present. It also
 * builds the tap factory that gives each relayed connection its own ConnectionCapture, which feeds
 * this hub.
 */
#include "inspect/capture_hub.h"

#include <atomic>

#include "inspect/log_events.h"

namespace quarvel {

CaptureHub::CaptureHub(std::shared_ptr<ExchangeStore> store, std::shared_ptr<EventLog> log)
    : store_(std::move(store)), log_(std::move(log)) {}

std::shared_ptr<const Exchange> CaptureHub::record(Exchange e) {
  if (!store_) {
    if (log_) log_->emit(exchangeEvent(e));
    return nullptr;
  }
  std::shared_ptr<const Exchange> kept = store_->add(std::move(e));
  if (log_) log_->emit(exchangeEvent(*kept));
  return kept;
}

TapFactory captureTaps(const std::shared_ptr<CaptureHub>& hub) {
  auto lastId = std::make_shared<std::atomic<uint64_t>>(0);
  return [hub, lastId](const TappedConnection& c) -> std::unique_ptr<ConnectionTap> {
    // fetch_add returns the old value, so the first connection gets 0 + 1 = 1. All taps from this
    // factory share the counter.
    ConnectionInfo info{lastId->fetch_add(1) + 1, c.tunnel, c.originAddress, c.originPort, c.localHost, c.localPort};
    return std::make_unique<ConnectionCapture>(std::move(info), hub, hub->bodyLimit(), hub->openBudget());
  };
}

}  // namespace quarvel
