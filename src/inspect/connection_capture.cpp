#include "inspect/connection_capture.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

#include "tunnel/http_scanner.h"
#include "tunnel/request_uri.h"

namespace quarvel {
namespace {

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Collects header fields as the parser hands them over in pieces.
class HeaderReader {
 public:
  void start(HeaderList& out) {
    out_ = &out;
    inValue_ = true;
  }
  // The head is complete: trailers of a chunked body are not kept.
  void stop() { out_ = nullptr; }

  void field(const char* at, size_t len) {
    if (!out_) return;
    if (inValue_) {
      if (out_->size() >= ConnectionCapture::kMaxHeaders) {
        out_ = nullptr;
        return;
      }
      out_->emplace_back();
      inValue_ = false;
    }
    out_->back().first.append(at, len);
  }

  void value(const char* at, size_t len) {
    if (!out_ || out_->empty()) return;
    inValue_ = true;
    out_->back().second.append(at, len);
  }

 private:
  HeaderList* out_ = nullptr;
  bool inValue_ = true;
};

// Room for a body whose length the head announced, up to what may be kept.
void reserveBody(CapturedBody& body, const http_parser* p, size_t room) {
  if (p->content_length > 0 && p->content_length != ULLONG_MAX) {
    body.bytes.reserve(size_t(std::min<uint64_t>(p->content_length, room)));
  }
}

// What a waiting request head keeps.
size_t headBytes(const CapturedRequest& r) {
  size_t n = r.method.size() + r.target.size() + r.path.size();
  for (const auto& [name, value] : r.headers) n += name.size() + value.size();
  return n;
}

// A body that grew by doubling can hold far more than its bytes; the store counts capacity.
void fitBody(CapturedBody& body) {
  std::string& b = body.bytes;
  if (b.capacity() > b.size() + b.size() / 4 + 64) b.shrink_to_fit();
}

bool bodyless(int status) { return status == 204 || status == 304; }

}  // namespace

struct ConnectionCapture::Waiting {
  CapturedRequest req;
  TimePoint at;
  size_t head = 0;  // head bytes kept
  size_t held = 0;  // head and body bytes kept, taken from the budget
  // Taken by a response, whose exchange then owns req; further body bytes are not kept.
  bool answered = false;
  bool complete = false;  // the whole message was read
};

struct ConnectionCapture::RequestSide final : HttpScanner {
  explicit RequestSide(ConnectionCapture& c) : HttpScanner(HTTP_REQUEST, kSettings), cap(c) {}

  static int onMessageBegin(http_parser* p) {
    RequestSide& s = scannerOf<RequestSide>(p);
    s.current = std::make_shared<Waiting>();
    s.headers.start(s.current->req.headers);
    s.upgrade = false;
    return 0;
  }

  static int onURL(http_parser* p, const char* at, size_t len) {
    scannerOf<RequestSide>(p).current->req.target.append(at, len);
    return 0;
  }

  static int onHeaderField(http_parser* p, const char* at, size_t len) {
    scannerOf<RequestSide>(p).headers.field(at, len);
    return 0;
  }

  static int onHeaderValue(http_parser* p, const char* at, size_t len) {
    scannerOf<RequestSide>(p).headers.value(at, len);
    return 0;
  }

  static int onHeadersComplete(http_parser* p) {
    RequestSide& s = scannerOf<RequestSide>(p);
    s.headers.stop();
    CapturedRequest& r = s.current->req;
    r.method = http_method_str(http_method(p->method));
    r.versionMajor = p->http_major;
    r.versionMinor = p->http_minor;
    if (!requestURI(r.target, p->method == HTTP_CONNECT, r.path)) return s.stopHere();
    s.current->at = TimePoint::now();
    // As the request sniffer decides it: the first Connection header's whole value.
    const std::string* conn = findHeader(r.headers, "connection");
    s.upgrade = p->method == HTTP_CONNECT || (conn && equalsFold(trimBlanks(*conn), "upgrade"));
    if (!s.cap.enqueue(s.current)) return s.stopHere();
    reserveBody(r.body, p, s.cap.bodyRoom(r.body, s.cap.waitingBodyRoom()));
    return 0;
  }

  static int onBody(http_parser* p, const char* at, size_t len) {
    RequestSide& s = scannerOf<RequestSide>(p);
    Waiting& w = *s.current;
    if (w.answered) return 0;
    size_t kept = s.cap.keep(w.req.body, at, len, s.cap.waitingBodyRoom());
    w.held += kept;
    s.cap.waitingBodyBytes_ += kept;
    return 0;
  }

  static int onMessageComplete(http_parser* p) {
    RequestSide& s = scannerOf<RequestSide>(p);
    s.current->complete = true;
    s.current.reset();
    return s.upgrade ? s.stopHere() : 0;
  }

  // A request cut short by the end of the stream stays waiting as far as it came. After
  // broken framing the requests that follow cannot be told apart: nothing more pairs.
  void cutShort() override {
    if (broken()) cap.giveUp();
  }

  static const http_parser_settings kSettings;

  ConnectionCapture& cap;
  std::shared_ptr<Waiting> current;  // the request being read
  HeaderReader headers;
  bool upgrade = false;  // the protocol changes after this request
};

const http_parser_settings ConnectionCapture::RequestSide::kSettings = [] {
  http_parser_settings s{};
  s.on_message_begin = onMessageBegin;
  s.on_url = onURL;
  s.on_header_field = onHeaderField;
  s.on_header_value = onHeaderValue;
  s.on_headers_complete = onHeadersComplete;
  s.on_body = onBody;
  s.on_message_complete = onMessageComplete;
  return s;
}();

struct ConnectionCapture::ResponseSide final : HttpScanner {
  explicit ResponseSide(ConnectionCapture& c) : HttpScanner(HTTP_RESPONSE, kSettings), cap(c) {}

  static int onMessageBegin(http_parser* p) {
    ResponseSide& s = scannerOf<ResponseSide>(p);
    s.resp.emplace();
    s.headers.start(s.resp->headers);
    s.interim = false;
    return 0;
  }

  static int onStatus(http_parser* p, const char* at, size_t len) {
    scannerOf<ResponseSide>(p).resp->reason.append(at, len);
    return 0;
  }

  static int onHeaderField(http_parser* p, const char* at, size_t len) {
    scannerOf<ResponseSide>(p).headers.field(at, len);
    return 0;
  }

  static int onHeaderValue(http_parser* p, const char* at, size_t len) {
    scannerOf<ResponseSide>(p).headers.value(at, len);
    return 0;
  }

  static int onHeadersComplete(http_parser* p) {
    ResponseSide& s = scannerOf<ResponseSide>(p);
    s.headers.stop();
    CapturedResponse& r = *s.resp;
    r.status = p->status_code;
    r.versionMajor = p->http_major;
    r.versionMinor = p->http_minor;
    s.at = TimePoint::now();
    // An interim answer (100 Continue, 103 Early Hints) is not the request's response.
    if (r.status / 100 == 1 && r.status != 101) {
      s.interim = true;
      return 1;  // no body
    }
    s.paired = s.cap.takeOldest();
    s.inMessage = true;
    s.untilClose = !(p->flags & F_CHUNKED) && p->content_length == ULLONG_MAX;
    if (r.status == 101) {
      s.complete();
      return s.stopHere();
    }
    if (bodyless(r.status) || (s.paired && s.paired->req.method == "HEAD")) return 1;
    reserveBody(r.body, p, s.cap.bodyRoom(r.body, SIZE_MAX));
    return 0;
  }

  static int onBody(http_parser* p, const char* at, size_t len) {
    ResponseSide& s = scannerOf<ResponseSide>(p);
    s.held += s.cap.keep(s.resp->body, at, len, SIZE_MAX);
    return 0;
  }

  static int onMessageComplete(http_parser* p) {
    ResponseSide& s = scannerOf<ResponseSide>(p);
    if (!s.interim) s.complete();
    return 0;
  }

  // The stream ended or broke inside a message: only a body that runs until the close is
  // whole then. After broken framing no later response can be told apart: nothing more pairs.
  void cutShort() override {
    if (inMessage) {
      if (broken() || !untilClose) resp->body.truncated = true;
      complete();
    }
    if (broken()) cap.giveUp();
  }

  void complete() {
    inMessage = false;
    cap.emit(std::move(paired), std::move(resp), at, std::exchange(held, 0));
    paired.reset();
    resp.reset();
  }

  static const http_parser_settings kSettings;

  ConnectionCapture& cap;
  std::optional<CapturedResponse> resp;
  std::shared_ptr<Waiting> paired;  // the request this response answers, if any was waiting
  TimePoint at;                     // the response head was read
  size_t held = 0;                  // body bytes kept, taken from the budget
  HeaderReader headers;
  bool interim = false;
  bool inMessage = false;  // head read, message not ended yet
  bool untilClose = false;  // its body has no length of its own: it ends with the connection
};

const http_parser_settings ConnectionCapture::ResponseSide::kSettings = [] {
  http_parser_settings s{};
  s.on_message_begin = onMessageBegin;
  s.on_status = onStatus;
  s.on_header_field = onHeaderField;
  s.on_header_value = onHeaderValue;
  s.on_headers_complete = onHeadersComplete;
  s.on_body = onBody;
  s.on_message_complete = onMessageComplete;
  return s;
}();

size_t CaptureBudget::take(size_t want) {
  size_t used = used_.load();
  size_t got = 0;
  do {
    got = std::min(want, limit_ - std::min(limit_, used));
  } while (!used_.compare_exchange_weak(used, used + got));
  return got;
}

size_t CaptureBudget::left() const {
  size_t used = used_.load();
  return limit_ - std::min(limit_, used);
}

ConnectionCapture::ConnectionCapture(ConnectionInfo info, std::shared_ptr<ExchangeSink> sink, size_t bodyLimit,
                                     std::shared_ptr<CaptureBudget> budget)
    : info_(std::move(info)),
      sink_(std::move(sink)),
      bodyLimit_(bodyLimit),
      budget_(std::move(budget)),
      requests_(std::make_unique<RequestSide>(*this)),
      responses_(std::make_unique<ResponseSide>(*this)) {}

ConnectionCapture::~ConnectionCapture() { give(held_); }

void ConnectionCapture::request(const char* data, size_t len) {
  if (requestsParsing_ && !gaveUp_) requestsParsing_ = requests_->feed(data, len);
}

void ConnectionCapture::response(const char* data, size_t len) {
  if (responsesParsing_ && !gaveUp_) responsesParsing_ = responses_->feed(data, len);
}

bool ConnectionCapture::active() const {
  return !gaveUp_ && !finished_ && (requestsParsing_ || responsesParsing_);
}

void ConnectionCapture::finish() {
  if (finished_) return;
  finished_ = true;
  if (gaveUp_) return;
  requests_->finish();
  responses_->finish();
  TimePoint now = TimePoint::now();
  while (!waiting_.empty()) emit(takeOldest(), std::nullopt, now, 0);
}

bool ConnectionCapture::enqueue(std::shared_ptr<Waiting> w) {
  if (gaveUp_) return false;
  size_t head = headBytes(w->req);
  bool fits = waiting_.size() < kMaxWaiting && waitingHeadBytes_ + head <= kWaitingHeadBudget;
  size_t got = fits ? take(head) : 0;
  if (got < head) {
    give(got);
    giveUp();
    return false;
  }
  w->head = w->held = head;
  waitingHeadBytes_ += head;
  waiting_.push_back(std::move(w));
  return true;
}

std::shared_ptr<ConnectionCapture::Waiting> ConnectionCapture::takeOldest() {
  if (waiting_.empty()) return nullptr;
  std::shared_ptr<Waiting> w = std::move(waiting_.front());
  waiting_.pop_front();
  w->answered = true;
  waitingHeadBytes_ -= w->head;
  waitingBodyBytes_ -= std::min(waitingBodyBytes_, w->held - w->head);
  return w;
}

// Nothing more is captured on this connection, and nothing it held is kept.
void ConnectionCapture::giveUp() {
  gaveUp_ = true;
  waiting_.clear();
  waitingHeadBytes_ = waitingBodyBytes_ = 0;
  give(held_);
}

size_t ConnectionCapture::waitingBodyRoom() const {
  return kWaitingBodyBudget - std::min(kWaitingBodyBudget, waitingBodyBytes_);
}

size_t ConnectionCapture::bodyRoom(const CapturedBody& body, size_t room) const {
  size_t own = bodyLimit_ - std::min(bodyLimit_, body.bytes.size());
  return std::min({own, room, budget_ ? budget_->left() : own});
}

size_t ConnectionCapture::keep(CapturedBody& body, const char* data, size_t len, size_t room) {
  size_t got = take(std::min(len, bodyRoom(body, room)));
  body.append(data, len, body.bytes.size() + got);
  return got;
}

size_t ConnectionCapture::take(size_t want) {
  size_t got = budget_ ? budget_->take(want) : want;
  held_ += got;
  return got;
}

void ConnectionCapture::give(size_t n) {
  n = std::min(n, held_);
  held_ -= n;
  if (budget_) budget_->give(n);
}

void ConnectionCapture::emit(std::shared_ptr<Waiting> req, std::optional<CapturedResponse> resp,
                             const TimePoint& respAt, size_t respHeld) {
  give(respHeld + (req ? req->held : 0));
  Exchange e;
  e.conn = info_;
  if (req) {
    e.request = std::move(req->req);
    e.start = req->at;
    // Answered before it was all read (a 413 to an upload, say): the rest was not kept.
    if (!req->complete) e.request->body.truncated = true;
    fitBody(e.request->body);
  } else {
    e.start = respAt;
  }
  if (resp) {
    e.response = std::move(resp);
    fitBody(e.response->body);
  }
  e.duration = since(e.start, TimePoint::now());
  sink_->captured(std::move(e));
}

}  // namespace quarvel
