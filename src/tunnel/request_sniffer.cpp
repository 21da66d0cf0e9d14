#include <strings.h>

#include <algorithm>
#include <string_view>

#include "tunnel/http_scanner.h"
#include "tunnel/request_uri.h"
#include "tunnel/sniffer.h"

namespace quarvel {
namespace {

constexpr std::string_view kConnection = "connection";

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

// Notes each request head, reads its body by its framing, and queues the request once the
// body has ended. Only the first Connection header's whole value decides an upgrade.
struct RequestSniffer::Impl final : HttpScanner {
  explicit Impl(PendingQueue& q) : HttpScanner(HTTP_REQUEST, kSettings), queue(q) {}

  static int onMessageBegin(http_parser* p) {
    Impl& s = scannerOf<Impl>(p);
    s.url.clear();
    s.field.clear();
    s.connection.clear();
    s.inValue = s.capturing = s.connectionSeen = false;
    return 0;
  }

  static int onURL(http_parser* p, const char* at, size_t len) {
    scannerOf<Impl>(p).url.append(at, len);
    return 0;
  }

  static int onHeaderField(http_parser* p, const char* at, size_t len) {
    Impl& s = scannerOf<Impl>(p);
    if (s.inValue) {
      s.field.clear();
      s.inValue = false;
    }
    // One byte past "connection" is enough to tell a longer name.
    size_t room = kConnection.size() + 1 - std::min(s.field.size(), kConnection.size() + 1);
    s.field.append(at, std::min(len, room));
    return 0;
  }

  static int onHeaderValue(http_parser* p, const char* at, size_t len) {
    Impl& s = scannerOf<Impl>(p);
    if (!s.inValue) {
      s.inValue = true;
      s.capturing = !s.connectionSeen && equalsFold(s.field, kConnection);
      s.connectionSeen = s.connectionSeen || s.capturing;
    }
    if (s.capturing) s.connection.append(at, len);
    return 0;
  }

  static int onHeadersComplete(http_parser* p) {
    Impl& s = scannerOf<Impl>(p);
    s.req.method = http_method_str(http_method(p->method));
    if (!requestURI(s.url, p->method == HTTP_CONNECT, s.req.path)) return s.stopHere();
    s.req.at = TimePoint::now();
    s.inBody = true;
    return 0;
  }

  static int onMessageComplete(http_parser* p) {
    Impl& s = scannerOf<Impl>(p);
    s.offer();
    if (equalsFold(trimBlanks(s.connection), "upgrade")) return s.stopHere();
    return 0;
  }

  void cutShort() override {
    if (inBody) offer();
  }

  void offer() {
    inBody = false;
    queue.offer(std::move(req));
  }

  static const http_parser_settings kSettings;

  PendingQueue& queue;
  std::string url;         // the request target, as it arrives in pieces
  std::string field;       // the current header name, cut after one byte too many
  std::string connection;  // the value of the first Connection header
  bool inValue = false;    // the parser is inside a header value
  bool capturing = false;  // ... and it is the first Connection header's
  bool connectionSeen = false;
  bool inBody = false;  // head done, message not ended yet
  pendingReq req;
};

const http_parser_settings RequestSniffer::Impl::kSettings = [] {
  http_parser_settings s{};
  s.on_message_begin = onMessageBegin;
  s.on_url = onURL;
  s.on_header_field = onHeaderField;
  s.on_header_value = onHeaderValue;
  s.on_headers_complete = onHeadersComplete;
  s.on_message_complete = onMessageComplete;
  return s;
}();

RequestSniffer::RequestSniffer(PendingQueue& q) : impl_(std::make_unique<Impl>(q)) {}
RequestSniffer::~RequestSniffer() = default;

void RequestSniffer::parse(const char* data, size_t len) { parsing_ = impl_->feed(data, len); }

void RequestSniffer::finish() {
  impl_->finish();
  parsing_ = false;
}

}  // namespace quarvel
