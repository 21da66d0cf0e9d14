#pragma once
// HTTP/1.x exchange sniffing: incremental parsers fed with every relayed chunk, in the relay's
// own loop. They never change, delay beyond parsing, or fail the relay.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "state/clock.h"

namespace quarvel {

class Metrics;

struct pendingReq {
  std::string method;
  std::string path;
  TimePoint at;
};

// Requests seen and waiting for their responses: first in, first out, room for 64, never
// waited on. Both sniffers of one connection run on the same thread.
class PendingQueue {
 public:
  static constexpr size_t kCapacity = 64;
  bool offer(pendingReq r);  // false (and dropped) when full
  bool take(pendingReq& out);
  size_t size() const { return count_; }

 private:
  // A ring that grows on demand up to kCapacity, so an idle connection allocates nothing.
  std::vector<pendingReq> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Parses the client's requests (gateway -> local service).
class RequestSniffer {
 public:
  explicit RequestSniffer(PendingQueue& q);
  ~RequestSniffer();
  RequestSniffer(const RequestSniffer&) = delete;
  RequestSniffer& operator=(const RequestSniffer&) = delete;
  // Watches one chunk of the stream; never fails. Costs a branch once parsing has stopped.
  void feed(const char* data, size_t len) {
    if (parsing_) parse(data, len);
  }
  // End of the stream.
  void finish();
  // False once parsing has stopped (upgrade, malformed data, end of stream): the rest is only
  // passed through.
  bool parsing() const { return parsing_; }

 private:
  struct Impl;
  void parse(const char* data, size_t len);
  std::unique_ptr<Impl> impl_;
  bool parsing_ = true;
};

// Parses the local service's responses and logs each exchange into metrics.
class ResponseSniffer {
 public:
  ResponseSniffer(Metrics& metrics, PendingQueue& q, std::string tunnel);
  ~ResponseSniffer();
  ResponseSniffer(const ResponseSniffer&) = delete;
  ResponseSniffer& operator=(const ResponseSniffer&) = delete;
  void feed(const char* data, size_t len) {
    if (parsing_) parse(data, len);
  }
  // End of the stream: a body that runs until close, or was cut short, is logged now.
  void finish();
  bool parsing() const { return parsing_; }

 private:
  struct Impl;
  void parse(const char* data, size_t len);
  std::unique_ptr<Impl> impl_;
  bool parsing_ = true;
};

}  // namespace quarvel
