#pragma once
// Captures the HTTP exchanges of one relayed connection from the same chunks the sniffers see:
// request and status lines, header fields in order, bodies decoded from chunked framing and
// kept up to their limit. Runs on the relay's thread and never changes or holds back a byte:
// it only copies what it is shown.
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

class ConnectionCapture final : public ConnectionTap {
 public:
  // Request heads waiting for their responses; one more and the connection is no longer
  // captured, since the pairing after a lost request would be wrong.
  static constexpr size_t kMaxWaiting = 64;
  // Body bytes the waiting requests of one connection keep together (a pipelining client
  // could otherwise make it hold kMaxWaiting full bodies).
  static constexpr size_t kWaitingBodyBudget = 1024 * 1024;
  // Header fields kept per message; later ones are counted in no list.
  static constexpr size_t kMaxHeaders = 256;

  // bodyLimit: the body bytes kept of each message (0 when only sizes matter, as for the
  // event log alone).
  ConnectionCapture(ConnectionInfo info, std::shared_ptr<ExchangeSink> sink, size_t bodyLimit = CapturedBody::kLimit);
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
  void emit(std::shared_ptr<Waiting> req, std::optional<CapturedResponse> resp,
            const TimePoint& respAt);
  void giveUp();
  size_t waitingBodyRoom() const;

  ConnectionInfo info_;
  std::shared_ptr<ExchangeSink> sink_;
  const size_t bodyLimit_;
  std::deque<std::shared_ptr<Waiting>> waiting_;  // request heads in order, unanswered
  size_t waitingBodyBytes_ = 0;  // body bytes kept by the requests in waiting_
  bool gaveUp_ = false;
  bool finished_ = false;
  bool requestsParsing_ = true;
  bool responsesParsing_ = true;
  std::unique_ptr<RequestSide> requests_;
  std::unique_ptr<ResponseSide> responses_;
};

}  // namespace quarvel
