/*
 * Keeps one connection's requests in arrival order, at most kCapacity of them, for the response
 * side to pair with in that order.
 */
#include "tunnel/sniffer.h"

#include "tunnel/metrics.h"

namespace quarvel {

// With 64 requests already waiting, the new one is dropped and false is returned; the request
// sniffer's offer() does not look at the result.
bool PendingQueue::offer(pendingReq r) {
  if (q_.size() >= kCapacity) return false;
  q_.push_back(std::move(r));
  return true;
}

// On an empty queue, out keeps its old contents and false is returned, and the response sniffer
// then logs the exchange without method or path.
bool PendingQueue::take(pendingReq& out) {
  if (q_.empty()) return false;
  out = std::move(q_.front());
  q_.pop_front();
  return true;
}

struct RequestSniffer::Impl {};
RequestSniffer::RequestSniffer(PendingQueue&) : impl_(new Impl) {}
RequestSniffer::~RequestSniffer() { delete impl_; }
void RequestSniffer::feed(const char*, size_t) {}
void RequestSniffer::finish() {}
bool RequestSniffer::parsing() const { return false; }

struct ResponseSniffer::Impl {};
ResponseSniffer::ResponseSniffer(Metrics&, PendingQueue&, std::string) : impl_(new Impl) {}
ResponseSniffer::~ResponseSniffer() { delete impl_; }
void ResponseSniffer::feed(const char*, size_t) {}
void ResponseSniffer::finish() {}
bool ResponseSniffer::parsing() const { return false; }

}  // namespace quarvel
