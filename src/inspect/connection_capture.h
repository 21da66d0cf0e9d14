#pragma once
// Captures the HTTP exchanges of one relayed connection from the same chunks the sniffers see:
// request and status lines, header fields in order, bodies decoded from chunked framing and
// kept up to their limit. Runs on the relay's thread and never changes or holds back a byte:
// it only copies what it is shown.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>

#include "inspect/exchange.h"
#include "state/connection_tap.h"

namespace quarvel {

// Where finished exchanges go. Called on the relay's thread: must not wait for anything slow.
class ExchangeSink {
 public:
  virtual ~ExchangeSink() = default;
  virtual void captured(Exchange e) = 0;
};

// The bytes that the captures of all connections may keep together for exchanges that have
// not ended yet (the store's budget takes over from there). Shared by threads.
class CaptureBudget {
 public:
  explicit CaptureBudget(size_t limit) : limit_(limit) {}
  // Up to want bytes, as many as are left; how many were taken.
  size_t take(size_t want);
  void give(size_t n) { used_.fetch_sub(n); }
  size_t used() const { return used_.load(); }
  size_t left() const;

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

class ConnectionCapture final : public ConnectionTap {
 public:
  // Request heads waiting for their responses; one more and the connection is no longer
  // captured, since the pairing after a lost request would be wrong.
  static constexpr size_t kMaxWaiting = 64;
  // Body bytes the waiting requests of one connection keep together (a pipelining client
  // could otherwise make it hold kMaxWaiting full bodies).
  static constexpr size_t kWaitingBodyBudget = 1024 * 1024;
  // The same for their heads, which may be near the parser's limit each. A head that does not
  // fit ends the capture, as one more request would.
  static constexpr size_t kWaitingHeadBudget = 512 * 1024;
  // Header fields kept per message; later ones are counted in no list.
  static constexpr size_t kMaxHeaders = 256;

  // bodyLimit: the body bytes kept of each message (0 when only sizes matter, as for the
  // event log alone). budget, when given, is shared with other connections: bodies keep no
  // more than it grants, and a waiting head it cannot take ends the capture. Heads being
  // read are not counted: the parser bounds each.
  ConnectionCapture(ConnectionInfo info, std::shared_ptr<ExchangeSink> sink, size_t bodyLimit = CapturedBody::kLimit,
                    std::shared_ptr<CaptureBudget> budget = nullptr);
  ~ConnectionCapture() override;
  ConnectionCapture(const ConnectionCapture&) = delete;
  ConnectionCapture& operator=(const ConnectionCapture&) = delete;

  void request(const char* data, size_t len) override;
  void response(const char* data, size_t len) override;
  // The connection ended: a response cut short is captured as far as it came, and requests
  // that got no response are captured without one.
  void finish() override;
  // False once neither direction is parsed any more.
  bool active() const override;

 private:
  struct Waiting;
  struct RequestSide;
  struct ResponseSide;

  bool enqueue(std::shared_ptr<Waiting> w);  // false once the connection is given up
  std::shared_ptr<Waiting> takeOldest();     // nullptr when none waits
  // respHeld: the bytes the response kept of the budget, given back with the request's.
  void emit(std::shared_ptr<Waiting> req, std::optional<CapturedResponse> resp, const TimePoint& respAt,
            size_t respHeld);
  void giveUp();
  size_t waitingBodyRoom() const;
  // Counts len body bytes and keeps what fits under the message's limit, within room and
  // what the budget grants; the bytes kept.
  size_t keep(CapturedBody& body, const char* data, size_t len, size_t room);
  // The most a body may still keep, for reserving room ahead.
  size_t bodyRoom(const CapturedBody& body, size_t room) const;
  size_t take(size_t want);
  void give(size_t n);

  ConnectionInfo info_;
  std::shared_ptr<ExchangeSink> sink_;
  const size_t bodyLimit_;
  std::shared_ptr<CaptureBudget> budget_;
  size_t held_ = 0;  // taken from budget_
  std::deque<std::shared_ptr<Waiting>> waiting_;  // request heads in order, unanswered
  size_t waitingBodyBytes_ = 0;  // body bytes kept by the requests in waiting_
  size_t waitingHeadBytes_ = 0;  // head bytes of the requests in waiting_
  bool gaveUp_ = false;
  bool finished_ = false;
  bool requestsParsing_ = true;
  bool responsesParsing_ = true;
  std::unique_ptr<RequestSide> requests_;
  std::unique_ptr<ResponseSide> responses_;
};

}  // namespace quarvel
