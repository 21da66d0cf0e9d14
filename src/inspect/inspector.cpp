#include "inspect/inspector.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <thread>

#include "inspect/exchange_json.h"
#include "inspect/host_guard.h"
#include "inspect/page.h"
#include "inspect/quiet_thread.h"
#include "inspect/replay.h"
#include "state/tunnel.h"

namespace quarvel {
namespace {

using json = nlohmann::ordered_json;
using httplib::Request;
using httplib::Response;

constexpr int kThreads = 16;
// Event streams hold a server thread each; the rest stay free for the API.
constexpr int kMaxStreams = 8;
constexpr size_t kDefaultLimit = 100;
constexpr auto kStreamSlice = std::chrono::milliseconds(250);  // how soon a stream notices a stop
constexpr auto kStreamPing = std::chrono::seconds(5);          // how soon it notices a gone client

void sendJson(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumpJson(body), "application/json");
}

void sendError(Response& res, int status, const std::string& text) { sendJson(res, status, {{"error", text}}); }

// Decimal digits only, as an id or a count.
std::optional<uint64_t> parseNumber(const std::string& s) {
  uint64_t v = 0;
  if (s.empty() || s.size() > 19) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only SO_REUSEADDR: with SO_REUSEPORT a second agent could share a busy port instead of
// moving on to the next one. Close-on-exec: the self-update replaces the process image.
void listenSocketOptions(socket_t fd) {
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Event ids name the run as well: ids count from 1 again in the next run of the agent.
std::string sseEvent(const std::string& run, const Exchange& e) {
  return "id: " + run + "-" + std::to_string(e.id) + "\nevent: exchange\ndata: " + dumpJson(exchangeSummary(e)) + "\n\n";
}

}  // namespace

struct Inspector::Impl {
  explicit Impl(std::shared_ptr<CaptureHub> h) : hub(std::move(h)), store(*hub->store()) {}
  ~Impl() {
    if (stopFd >= 0) ::close(stopFd);
  }

  void routes();
  bool allowed(const Request& req, Response& res) const;
  void page(const Request& req, Response& res) const;
  void list(const Request& req, Response& res) const;
  void detail(const Request& req, Response& res) const;
  void replayOne(const Request& req, Response& res) const;
  void events(const Request& req, Response& res);
  uint64_t streamAfter(const Request& req) const;

  std::shared_ptr<CaptureHub> hub;
  ExchangeStore& store;
  httplib::Server server;
  std::thread thread;
  std::optional<HostGuard> guard;
  std::string host;
  int port = 0;
  std::atomic<bool> stopping{false};
  // Readable once stopping: replays in progress end at once instead of waiting for their answer.
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<int> streams{0};
};

void Inspector::Impl::routes() {
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_socket_options(listenSocketOptions);
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_payload_max_length(4 * 1024 * 1024);
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                              {"Cache-Control", "no-store"},
                              {"Referrer-Policy", "no-referrer"}});
  server.set_pre_routing_handler([this](const Request& req, Response& res) {
    return allowed(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler([](const Request&, Response& res) {
    if (res.body.empty()) sendError(res, res.status, res.status == 404 ? "not found" : "HTTP " + std::to_string(res.status));
  });
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    sendError(res, 500, "internal error");
  });
  server.Get("/", [this](const Request& req, Response& res) { page(req, res); });
  server.Get("/api/exchanges", [this](const Request& req, Response& res) { list(req, res); });
  server.Get(R"(/api/exchanges/([0-9]+))", [this](const Request& req, Response& res) { detail(req, res); });
  server.Post(R"(/api/exchanges/([0-9]+)/replay)", [this](const Request& req, Response& res) { replayOne(req, res); });
  server.Get("/api/events", [this](const Request& req, Response& res) { events(req, res); });
}

bool Inspector::Impl::allowed(const Request& req, Response& res) const {
  std::string hostHeader = req.get_header_value("Host");
  if (!guard->hostAllowed(hostHeader)) {
    sendError(res, 403, "host not allowed: use http://" + localTarget(host, port));
    return false;
  }
  // Browsers send an Origin with every cross-origin request (and with same-origin POSTs):
  // another site's page may not replay, nor hold event streams open.
  std::optional<std::string> origin;
  if (req.has_header("Origin")) origin = req.get_header_value("Origin");
  if (!guard->originAllowed(origin, hostHeader)) {
    sendError(res, 403, "cross-origin request refused");
    return false;
  }
  return true;
}

// The page comes with the exchanges it shows first (and the one asked for with ?id=), so it
// shows them without waiting for a request of its own.
void Inspector::Impl::page(const Request& req, Response& res) const {
  json initial = {{"run", store.run()}, {"exchanges", json::array()}, {"selected", nullptr}};
  for (const auto& e : store.newest(ExchangeStore::kMaxExchanges)) initial["exchanges"].push_back(exchangeSummary(*e));
  if (auto id = parseNumber(req.get_param_value("id"))) {
    if (auto e = store.find(*id)) initial["selected"] = exchangeDetail(*e);
  }
  res.set_header("Content-Security-Policy", inspectorPagePolicy());
  res.set_header("X-Frame-Options", "DENY");
  res.set_content(inspectorPage(dumpJson(initial)), "text/html; charset=utf-8");
}

void Inspector::Impl::list(const Request& req, Response& res) const {
  size_t limit = kDefaultLimit;
  uint64_t after = 0;
  if (req.has_param("limit")) {
    auto n = parseNumber(req.get_param_value("limit"));
    if (!n) return sendError(res, 400, "limit: expected a number");
    limit = size_t(std::min<uint64_t>(*n, ExchangeStore::kMaxExchanges));
  }
  if (req.has_param("after")) {
    auto n = parseNumber(req.get_param_value("after"));
    if (!n) return sendError(res, 400, "after: expected an exchange id");
    after = *n;
  }
  json out = json::array();
  for (const auto& e : store.newest(limit, after)) out.push_back(exchangeSummary(*e));
  sendJson(res, 200, {{"exchanges", std::move(out)}});
}

void Inspector::Impl::detail(const Request& req, Response& res) const {
  auto id = parseNumber(req.matches[1]);
  auto e = id ? store.find(*id) : nullptr;
  if (!e) return sendError(res, 404, "no exchange " + std::string(req.matches[1]));
  sendJson(res, 200, exchangeDetail(*e));
}

void Inspector::Impl::replayOne(const Request& req, Response& res) const {
  auto id = parseNumber(req.matches[1]);
  auto orig = id ? store.find(*id) : nullptr;
  if (!orig) return sendError(res, 404, "no exchange " + std::string(req.matches[1]));
  Result<ReplayOverride> ov = parseReplayOverride(req.body);
  if (!ov.ok()) return sendError(res, 400, ov.error().text());
  Result<std::string> request = replayRequest(*orig, ov.value());
  if (!request.ok()) return sendError(res, 409, request.error().text());
  Result<Exchange> r = replay(*orig, request.value(), stopFd);
  if (!r.ok()) return sendError(res, stopping ? 503 : 502, r.error().text());
  auto kept = hub->record(std::move(r).value());
  sendJson(res, 201, exchangeSummary(*kept));
}

void Inspector::Impl::events(const Request& req, Response& res) {
  if (streams.fetch_add(1) >= kMaxStreams) {
    streams.fetch_sub(1);
    return sendError(res, 503, "too many event streams");
  }
  uint64_t after = streamAfter(req);
  res.set_header("Cache-Control", "no-store");
  auto pinged = std::make_shared<std::chrono::steady_clock::time_point>();
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, after, pinged](size_t, httplib::DataSink& sink) mutable {
        if (stopping) return false;
        std::string out;
        // Which run the stream belongs to comes first: a page of an earlier run starts over.
        if (pinged->time_since_epoch().count() == 0) {
          out = "retry: 1000\n\nevent: run\ndata: " + dumpJson(json{{"run", store.run()}}) + "\n\n";
        }
        if (store.waitNewer(after, kStreamSlice) > after) {
          for (const auto& e : store.since(after)) {
            out += sseEvent(store.run(), *e);
            after = e->id;
          }
        }
        if (stopping) return false;
        auto now = std::chrono::steady_clock::now();
        if (out.empty() && now - *pinged < kStreamPing) return true;
        if (out.empty()) out = ": ping\n\n";
        *pinged = now;
        return sink.write(out.data(), out.size());
      },
      [this](bool) { streams.fetch_sub(1); });
}

// Where a stream starts: after the last event a reconnecting EventSource saw ("<run>-<id>"),
// or after what a new page already listed (?run=&after=), or from now on. A place in another
// run, or beyond this run's newest exchange, means everything of this run.
uint64_t Inspector::Impl::streamAfter(const Request& req) const {
  std::optional<uint64_t> after;
  std::string run = req.get_param_value("run");
  if (std::string seen = req.get_header_value("Last-Event-ID"); !seen.empty()) {
    size_t dash = seen.rfind('-');
    if (dash != std::string::npos) run = seen.substr(0, dash);
    after = parseNumber(dash == std::string::npos ? seen : seen.substr(dash + 1));
  } else if (req.has_param("after")) {
    after = parseNumber(req.get_param_value("after"));
  }
  uint64_t last = store.lastId();
  if (!run.empty() && run != store.run()) return 0;
  if (!after) return last;
  return *after > last ? 0 : *after;
}

Inspector::Inspector(std::shared_ptr<CaptureHub> hub) : impl_(std::make_unique<Impl>(std::move(hub))) {}

Inspector::~Inspector() { stop(); }

Error Inspector::start(const InspectAddress& where) {
  Impl& m = *impl_;
  m.routes();
  int port = -1;
  if (where.firstPort == 0) {
    port = m.server.bind_to_any_port(where.host);
  } else {
    for (int p = where.firstPort; p <= where.lastPort && port < 0; ++p) {
      if (m.server.bind_to_port(where.host, p)) port = p;
    }
  }
  if (port < 0) {
    std::string range = localTarget(where.host, where.firstPort);
    if (where.lastPort > where.firstPort) range += "-" + std::to_string(where.lastPort);
    return Error::msg("inspector: cannot listen on " + range);
  }
  m.host = where.host;
  m.port = port;
  m.guard.emplace(where.host, port);
  // Its server's worker threads are made on it and take its signal mask.
  m.thread = quietThread([&m] { m.server.listen_after_bind(); });
  for (int i = 0; i < 2500 && !m.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return {};
}

void Inspector::stop() {
  Impl& m = *impl_;
  if (!m.thread.joinable()) return;
  m.stopping = true;
  if (m.stopFd >= 0) eventfd_write(m.stopFd, 1);
  m.store.wake();
  m.server.stop();
  m.thread.join();
}

std::string Inspector::address() const { return localTarget(impl_->host, impl_->port); }

int Inspector::port() const { return impl_->port; }

}  // namespace quarvel
