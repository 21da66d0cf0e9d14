/*
 * Test harness that speaks HTTP/1.1 over raw sockets so bytes stay exactly as written. RawService
 * serves each connection on its own thread, records every parsed request and answers with the
 * handler's bytes. Client keeps one connection and reads one response per roundTrip, by
 * Content-Length or chunked framing. AgentRun starts the development service on construction,
 * spawns the agent with its environment pointed at that service and the local RawService, and
 * sends requests through the public front. eventually() polls for the waits all of this needs.
 */
#include "inspect/inspect_fixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "loopback_ports.h"

namespace inspecttest {
namespace {

using namespace std::chrono_literals;

// Send and receive time out after 10 seconds, so a stalled peer makes readMore or sendAll fail
// rather than hang the test.
int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = devservice::loopbackAddress(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial sends
    // loop until all bytes are out.
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Reads more into buf; false at the end of the stream, an error or the time limit.
bool readMore(int fd, std::string& buf) {
  char chunk[65536];
  ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, size_t(n));
  return true;
}

// The value of a field in a head, by name without case; empty when missing.
std::string field(const std::string& head, const std::string& name) {
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    // The colon must follow the name directly, so a longer name sharing the prefix does not match;
    // the first matching line wins.
    if (line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string v = line.substr(name.size() + 1);
      size_t b = v.find_first_not_of(' ');
      // Trims leading spaces and trailing spaces and CR: Content-Length:  12 followed by CR yields
      // 12.
      size_t e = v.find_last_not_of(" \r");
      return b == std::string::npos ? "" : v.substr(b, e - b + 1);
    }
  }
  return "";
}

// Where a chunked body that starts at `from` ends, or npos while it is incomplete.
size_t chunkedEnd(const std::string& buf, size_t from) {
  size_t at = from;
  for (;;) {
    size_t eol = buf.find("\r\n", at);
    if (eol == std::string::npos) return std::string::npos;
    size_t size = std::stoul(buf.substr(at, eol - at), nullptr, 16);
    // Skips the size line, the data and its CRLF. For a chunk of size 8 starting at 0, eol is 1
    // and at becomes 1 + 2 + 8 + 2 = 13. The zero chunk ends the body right after its own CRLF.
    at = eol + 2 + size + 2;
    // Not all in yet: the caller reads more and calls again from the body's start.
    if (at > buf.size()) return std::string::npos;
    if (size == 0) return at;
  }
}

}  // namespace

// Binding port 0 lets the system pick a free port, read back with getsockname into port_.
RawService::RawService(Handler handler, bool slowReader) : handler_(std::move(handler)), slowReader_(slowReader) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = devservice::loopbackAddress(0);
  int yes = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (slowReader_) {
    int small = 4096;  // taken over by accepted sockets
    setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listenFd_, 128) == 0) {
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawService::~RawService() {
  // stopping_ ends the acceptor's 50 ms polls and each connection's waits. The acceptor is joined
  // before conns_ is walked because it is the only thread that appends to conns_.
  stopping_ = true;
  acceptor_.join();
  close(listenFd_);
  for (std::thread& t : conns_) t.join();
}

std::vector<RawService::Request> RawService::received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void RawService::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawService::serve(int fd) {
  std::string buf;
  // Reads once into buf; false on stop, a poll error, end of stream or a read error.
  auto fill = [&] {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 50);
      if (r < 0) return false;
      if (r > 0) {
        if (slowReader_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return readMore(fd, buf);
      }
    }
    return false;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return (void)close(fd);
    }
    Request req;
    req.head = buf.substr(0, end + 4);
    size_t sp = req.head.find(' ');
    req.method = req.head.substr(0, sp);
    // The target lies between the first and second spaces of the start line.
    req.target = req.head.substr(sp + 1, req.head.find(' ', sp + 1) - sp - 1);
    std::string length = field(req.head, "Content-Length");
    size_t want = length.empty() ? 0 : std::stoul(length);
    while (buf.size() < end + 4 + want) {
      if (!fill()) return (void)close(fd);
    }
    req.body = buf.substr(end + 4, want);
    // Only this request's bytes are dropped, so a pipelined next request stays in buf.
    buf.erase(0, end + 4 + want);
    std::string answer = handler_(req);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the answer is sent, so once a client has the answer, received() already
      // lists its request.
      received_.push_back(req);
    }
    // The connection stays open for the next request unless sending fails or the request asked for
    // Connection: close.
    if (!sendAll(fd, answer) || strcasecmp(field(req.head, "Connection").c_str(), "close") == 0) break;
  }
  close(fd);
}

std::string httpResponse(int status, const std::string& body, const std::string& fields) {
  // The reason phrase is always Status; each line in fields must end in CRLF.
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

Client::Client(int port) : fd_(connectLoopback(port)) {}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

std::string Client::roundTrip(const std::string& request) {
  if (fd_ < 0 || !sendAll(fd_, request)) return "";
  // buffered_ keeps bytes past one response for the next call on this connection.
  std::string& buf = buffered_;
  size_t head;
  while ((head = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd_, buf)) return "";
  }
  std::string fields = buf.substr(0, head + 4);
  size_t end = std::string::npos;
  for (;;) {
    if (strcasecmp(field(fields, "Transfer-Encoding").c_str(), "chunked") == 0) {
      end = chunkedEnd(buf, head + 4);
    } else {
      std::string length = field(fields, "Content-Length");
      size_t want = head + 4 + (length.empty() ? 0 : std::stoul(length));
      if (buf.size() >= want) end = want;
    }
    if (end != std::string::npos) break;
    if (!readMore(fd_, buf)) return "";
  }
  std::string out = buf.substr(0, end);
  buf.erase(0, end);
  return out;
}

AgentRun::AgentRun(RawService::Handler handler) : local(std::move(handler)) {
  devservice::DevServiceOptions o;
  o.stateDir = dir.file("state");
  service = std::make_unique<devservice::DevService>(o);
  quarvel::Error err = service->start();
  // A failed start fails the test, but the constructor goes on.
  EXPECT_TRUE(err.ok()) << err.text();
}

AgentRun::~AgentRun() {
  // The agent is destroyed before the service it connects to is stopped.
  agent.reset();
  service->stop();
}

std::unique_ptr<testsupport::Child> AgentRun::spawn(const AgentOptions& opts) {
  std::vector<std::string> argv = {QUARVEL_BIN};
  if (opts.args.empty()) {
    argv.insert(argv.end(), {"http", std::to_string(local.port())});
  } else {
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
  }
  std::map<std::string, std::string> env = {{"HOME", dir.file("home")},
                                            {"QUARVEL_API", service->apiUrl()},
                                            {"QUARVEL_SSH_HOST", service->sshHost()},
                                            {"QUARVEL_AUTHTOKEN", opts.token.empty() ? service->token() : opts.token}};
  if (opts.token == "none") env["QUARVEL_AUTHTOKEN"] = "";  // unset
  if (opts.inspect == "port") {
    // Picks a free loopback port other than the local service's and keeps it in inspectPort for
    // the tests' inspector client.
    inspectPort = devservice::freeLoopbackPort({local.port()});
    env["QUARVEL_INSPECT"] = "127.0.0.1:" + std::to_string(inspectPort);
  } else if (!opts.inspect.empty()) {
    env["QUARVEL_INSPECT"] = opts.inspect;
  }
  if (opts.log == "events") {
    env["QUARVEL_LOG"] = logPath();
  } else if (!opts.log.empty()) {
    env["QUARVEL_LOG"] = opts.log;
  }
  return std::make_unique<testsupport::Child>(argv, env);
}

bool AgentRun::start(const AgentOptions& opts) {
  agent = spawn(opts);
  // The tunnel relays once the public front's answer comes from the local service.
  return eventually([&] { return viaFront("GET /ready HTTP/1.1\r\n" + frontHost() + "Connection: close\r\n\r\n")
                                     .starts_with("HTTP/1.1 200"); },
                    30s);
}

int AgentRun::stop() {
  agent->signal(SIGTERM);
  return agent->wait(30s).value_or(-2);
}

std::string AgentRun::viaFront(const std::string& request) {
  Client c(service->frontPort());
  return c.roundTrip(request);
}

std::string AgentRun::frontHost() const { return "Host: 1.localhost:" + std::to_string(service->frontPort()) + "\r\n"; }

std::vector<nlohmann::json> AgentRun::logLines() const { return parseLines(testsupport::readFile(logPath())); }

std::vector<nlohmann::json> parseLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  // A line that is not JSON becomes a discarded value, which the callers' is_object checks reject.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition met during the final sleep still counts.
  return cond();
}

}  // namespace inspecttest
