#include "tunnel/http_scanner.h"
#include "state/metrics.h"
#include "tunnel/sniffer.h"

namespace quarvel {
namespace {

// Statuses whose responses never carry a body, whatever their header fields say.
bool bodyless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

}  // namespace

// Pairs each response head with the oldest queued request, counts the body after chunked
// decoding and logs the exchange when the body ends.
struct ResponseSniffer::Impl final : HttpScanner {
  Impl(Metrics& m, PendingQueue& q, std::string name)
      : HttpScanner(HTTP_RESPONSE, kSettings), metrics(m), queue(q), tunnel(std::move(name)) {}

  static int onHeadersComplete(http_parser* p) {
    Impl& s = scannerOf<Impl>(p);
    s.begin(p->status_code);
    if (p->status_code == 101) {
      s.log();
      return s.stopHere();
    }
    return bodyless(p->status_code) ? 1 : 0;  // 1: the message has no body
  }

  static int onBody(http_parser* p, const char*, size_t len) {
    scannerOf<Impl>(p).entry.size += int64_t(len);
    return 0;
  }

  static int onMessageComplete(http_parser* p) {
    scannerOf<Impl>(p).log();
    return 0;
  }

  void begin(int status) {
    entry.at = TimePoint::now();
    entry.tunnel = tunnel;
    entry.status = status;
    entry.size = 0;
    if (queue.take(req)) {
      entry.method = std::move(req.method);
      entry.path = std::move(req.path);
      entry.dur = since(req.at, entry.at);
    } else {
      entry.method.clear();
      entry.path.clear();
      entry.dur = 0;
    }
    inBody = true;
  }

  void log() {
    inBody = false;
    metrics.addLog(std::move(entry));
  }

  void cutShort() override {
    if (inBody) log();
  }

  static const http_parser_settings kSettings;

  Metrics& metrics;
  PendingQueue& queue;
  const std::string tunnel;
  LogEntry entry;
  pendingReq req;
  bool inBody = false;  // head done, message not ended yet
};

const http_parser_settings ResponseSniffer::Impl::kSettings = [] {
  http_parser_settings s{};
  s.on_headers_complete = onHeadersComplete;
  s.on_body = onBody;
  s.on_message_complete = onMessageComplete;
  return s;
}();

ResponseSniffer::ResponseSniffer(Metrics& metrics, PendingQueue& q, std::string tunnel)
    : impl_(std::make_unique<Impl>(metrics, q, std::move(tunnel))) {}
ResponseSniffer::~ResponseSniffer() = default;

void ResponseSniffer::parse(const char* data, size_t len) { parsing_ = impl_->feed(data, len); }

void ResponseSniffer::finish() {
  impl_->finish();
  parsing_ = false;
}

}  // namespace quarvel
