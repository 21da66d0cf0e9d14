/*
 * Runs an HTTP server on its own thread. Each request becomes a RecordedRequest, is logged while
 * recording is on, and is answered by dispatch(). dispatch() tries the one-shot answers queued for
 * the exact method and path, then a standing handler, then the fallback, and finally a JSON 404.
 * The log, the scripts and the fallback share mu_, but handlers run without it held, so a slow
 * handler does not block logging or scripting.
 */
#include "fake_api.h"

#include <httplib.h>

#include <algorithm>

namespace devservice {
namespace {

// Header names are stored and looked up in lower case, so header("Authorization") matches any
// casing the client used.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Scripts are keyed as "METHOD path", without the query.
std::string key(const std::string& method, const std::string& path) { return method + " " + path; }

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

bool RecordedRequest::hasHeader(const std::string& name) const { return headers.count(lower(name)) > 0; }

Answer json(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

FakeApi::FakeApi(int port, std::string host) : server_(std::make_unique<httplib::Server>()), host_(std::move(host)) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    std::string target = req.target;
    size_t q = target.find('?');
    r.path = req.path;
    // The query is everything after the first '?' of the raw target. Target
    // "/api/agent/endpoints?all=1" gives query "all=1".
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    // A multimap keeps every value of a repeated header; header() returns the first one.
    for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
    r.body = req.body;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The request is logged before dispatch, so waitFor() sees it even while a slow handler is
      // still running.
      if (recording_) log_.push_back(r);
    }
    Answer a = dispatch(r);
    // The delay runs on the server thread after the handler has produced its answer and before the
    // response is sent.
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    res.status = a.status;
    res.set_content(a.body, a.contentType.c_str());
  };
  // One pattern that matches every path sends all routing through dispatch() instead of through
  // httplib.
  const std::string any = ".*";
  server_->Get(any, handle);
  server_->Post(any, handle);
  server_->Put(any, handle);
  server_->Patch(any, handle);
  server_->Delete(any, handle);
  server_->Options(any, handle);
  // One request per connection: a stop never waits for an idle keep-alive connection.
  server_->set_keep_alive_max_count(1);
  server_->set_payload_max_length(kMaxRequestBody);
  // Errors the HTTP layer answers itself (no Content-Type, unlike every dispatched answer)
  // get a JSON message like the service's own.
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // A response that already has a body or a type is left alone. A 413 from the payload limit
    // gets its own message.
    if (!res.body.empty() || res.has_header("Content-Type")) return;
    res.set_content(res.status == 413 ? R"({"message":"request body too large"})" : R"({"message":"bad request"})",
                    "application/json");
  });
  // A failed bind leaves port_ at or below 0, which makes listening() false and skips starting the
  // server thread.
  if (port == 0) port_ = server_->bind_to_any_port(host_);
  else port_ = server_->bind_to_port(host_, port) ? port : -1;
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the server runs, so wait for it (bounded).
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FakeApi::~FakeApi() { stop(); }

void FakeApi::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeApi::baseUrl() const { return "http://" + host_ + ":" + std::to_string(port_); }

void FakeApi::on(const std::string& method, const std::string& path, Answer a) {
  on(method, path, Handler([a](const RecordedRequest&) { return a; }));
}

void FakeApi::on(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  standing_[key(method, path)] = std::move(h);
}

void FakeApi::once(const std::string& method, const std::string& path, Answer a) {
  std::lock_guard<std::mutex> lock(mu_);
  once_[key(method, path)].push_back(std::move(a));
}

void FakeApi::fallback(Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(h);
}

Answer FakeApi::dispatch(const RecordedRequest& r) {
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto q = once_.find(key(r.method, r.path));
    // A queue whose one-shot answers are used up is ignored, so the request falls through to the
    // standing handler.
    if (q != once_.end() && !q->second.empty()) {
      Answer a = q->second.front();
      q->second.pop_front();
      return a;
    }
    auto s = standing_.find(key(r.method, r.path));
    // The handler is copied out so it can run after mu_ is released.
    if (s != standing_.end()) h = s->second;
    else h = fallback_;
  }
  if (h) return h(r);
  return json(404, R"({"message":"not found"})");
}

std::vector<RecordedRequest> FakeApi::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<RecordedRequest> FakeApi::requests(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeApi::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

void FakeApi::setRecording(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  recording_ = on;
  // Turning recording off also discards the log collected so far.
  if (!on) log_.clear();
}

bool FakeApi::waitFor(const std::string& method, const std::string& path, size_t n,
                      std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 20 ms and checks once more after the deadline, so a request that arrives right at
  // the end still counts.
  while (std::chrono::steady_clock::now() < deadline) {
    if (requests(method, path).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return requests(method, path).size() >= n;
}

}  // namespace devservice
