#include "inspect/capture_hub.h"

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

}  // namespace quarvel
