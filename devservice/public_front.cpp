/*
 * Runs a one-threaded HTTP forwarder on 127.0.0.1. It picks the target port from the Host header
 * of each connection's first request and then relays raw bytes both ways without parsing further.
 * listen() binds the socket and a wake pipe, run() starts loop() on its own thread, and stop()
 * wakes it through the pipe, joins it and closes everything. Each Conn holds both sockets and the
 * buffers between them. loop() builds two poll entries per connection, pump() moves data by the
 * results, and done() decides when a connection is erased.
 */
#include "public_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "loopback_ports.h"

namespace devservice {
namespace {

using Clock = std::chrono::steady_clock;

// A head over 16 KiB without its end gets a 431, reads take up to 64 KiB at a time, connections
// past 256 are closed at accept, and a visitor with no complete head after 10 s is dropped.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxConns = 256;
constexpr auto kHeadTimeout = std::chrono::seconds(10);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string plainAnswer(const char* status, const std::string& text) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// The Host header of a request head, empty when missing.
std::string hostHeader(const std::string& head) {
  // Lowercasing the whole head lets the header name match in any case; the value comes back
  // lowercased too, which hostLabel relies on. Searching for "\r\nhost:" skips the request line
  // itself.
  std::string h = lower(head);
  size_t at = h.find("\r\nhost:");
  if (at == std::string::npos) return "";
  // 7 is the length of "\r\nhost:". When no line end follows, end is npos and substr takes the
  // rest.
  size_t start = at + 7, end = h.find("\r\n", start);
  std::string v = h.substr(start, end - start);
  v.erase(0, v.find_first_not_of(" \t"));
  v.erase(v.find_last_not_of(" \t") + 1);
  return v;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopbackAddress(port);
  // A loopback connect is answered at once, so blocking here does not stall the loop.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  setNonBlocking(fd);
  return fd;
}

// Reads what is there into buf; false on end of stream or error.
bool readInto(int fd, std::string& buf, bool& failed) {
  char tmp[kChunk];
  ssize_t n = recv(fd, tmp, sizeof tmp, 0);
  if (n > 0) {
    buf.append(tmp, size_t(n));
    return true;
  }
  // A zero read (end of stream) and a real error both return false, the error also setting failed.
  // A would-block or interrupted read returns true with nothing added.
  failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  return n < 0 && !failed;
}

// Writes as much of buf as the socket takes; false on error.
bool flush(int fd, std::string& buf) {
  if (buf.empty()) return true;
  ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
  if (n > 0) buf.erase(0, size_t(n));
  // A partial send leaves the rest in buf for the next POLLOUT.
  return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

// Strips any port and the .localhost suffix, then accepts a single label only:
// "App.localhost:8080" gives "app". "a.b.localhost", "localhost" and bracketed IPv6 hosts give an
// empty label.
std::string hostLabel(const std::string& host) {
  std::string h = lower(host);
  if (!h.empty() && h[0] == '[') return "";
  if (size_t colon = h.rfind(':'); colon != std::string::npos) h.resize(colon);
  const std::string suffix = ".localhost";
  if (h.size() <= suffix.size() || h.compare(h.size() - suffix.size(), suffix.size(), suffix) != 0) return "";
  h.resize(h.size() - suffix.size());
  return h.find('.') == std::string::npos ? h : "";
}

struct PublicFront::Conn {
  int client = -1;
  int upstream = -1;
  std::string head;        // the client's bytes until the head is complete
  std::string toUpstream;  // pending writes
  std::string toClient;
  bool clientEof = false;
  bool upstreamEof = false;
  bool upstreamShut = false;
  bool closing = false;  // close once toClient is written (an error page, or the app is done)
  bool failed = false;
  Clock::time_point headDeadline = Clock::now() + kHeadTimeout;

  // closing counts as routed, so a connection holding an error page stops collecting a head.
  bool routed() const { return upstream >= 0 || closing; }
  // An error page or an ended upstream ends the connection only once toClient is written out. An
  // unrouted one ends when the visitor closes or the head deadline passes.
  bool done() const {
    if (failed) return true;
    if (closing || upstreamEof) return toClient.empty();
    return !routed() && (clientEof || Clock::now() > headDeadline);
  }
  ~Conn() {
    if (client >= 0) close(client);
    if (upstream >= 0) close(upstream);
  }
};

PublicFront::PublicFront(Route route) : route_(std::move(route)) {}

PublicFront::~PublicFront() { stop(); }

quarvel::Error PublicFront::listen(int port) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopbackAddress(port);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 128) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    // errno is taken before stop(), whose close calls could change it. stop() then closes whatever
    // was opened.
    quarvel::Error err = quarvel::Error::sys(errno, "public front on 127.0.0.1:" + std::to_string(port));
    stop();
    return err;
  }
  // With port 0 the kernel chooses, and getsockname reports the port it chose.
  port_ = ntohs(a.sin_port);
  return {};
}

void PublicFront::run() { thread_ = std::thread([this] { loop(); }); }

void PublicFront::stop() {
  if (thread_.joinable()) {
    // Any byte on the wake pipe makes loop() return after its next poll.
    char b = 0;
    (void)!write(wake_[1], &b, 1);
    thread_.join();
  }
  conns_.clear();
  for (int* fd : {&listenFd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void PublicFront::loop() {
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (auto& c : conns_) {
      // After routing, the visitor is read only while toUpstream is empty, so a slow app holds the
      // visitor back instead of growing the buffer. The upstream is held back by toClient in the
      // same way.
      bool readClient = !c.clientEof && (c.routed() ? c.upstream >= 0 && c.toUpstream.empty() : true);
      bool readUpstream = c.upstream >= 0 && !c.upstreamEof && c.toClient.empty();
      fds.push_back({c.client, short((readClient ? POLLIN : 0) | (c.toClient.empty() ? 0 : POLLOUT)), 0});
      // An ended upstream would report POLLHUP forever: leave it out.
      int upstream = c.upstreamEof ? -1 : c.upstream;
      // poll ignores negative fds, so an unrouted or ended upstream still takes its slot. This
      // keeps the two-per-connection layout that the pump loop indexes as i and i+1.
      fds.push_back({upstream, short((readUpstream ? POLLIN : 0) | (c.toUpstream.empty() ? 0 : POLLOUT)), 0});
    }
    // The one-second timeout brings the loop round to check head deadlines even when no socket is
    // active. Any poll error other than EINTR ends the loop.
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) accept();
    size_t i = 2;
    // Connections accepted in this round have no fds entries yet; the i < fds.size() bound stops
    // before them, so they are first polled next round.
    for (auto it = conns_.begin(); it != conns_.end() && i < fds.size(); i += 2) {
      pump(*it, fds[i].revents, fds[i + 1].revents);
      it = it->done() ? conns_.erase(it) : std::next(it);
    }
  }
}

void PublicFront::accept() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (conns_.size() >= kMaxConns) {
    close(fd);
    return;
  }
  conns_.emplace_back().client = fd;
}

void PublicFront::pump(Conn& c, short clientEvents, short upstreamEvents) {
  // A hang-up or error on the visitor's side leaves nobody to answer.
  if ((clientEvents | upstreamEvents) & POLLERR || clientEvents & POLLHUP) {
    c.failed = true;
    return;
  }
  if (clientEvents & POLLIN) {
    if (!c.routed()) readHead(c);
    else if (!readInto(c.client, c.toUpstream, c.failed)) c.clientEof = true;
  }
  // POLLHUP counts as readable, so the final read sees the end of stream.
  if ((upstreamEvents & (POLLIN | POLLHUP)) && !readInto(c.upstream, c.toClient, c.failed)) c.upstreamEof = true;
  if (!flush(c.client, c.toClient)) c.failed = true;
  if (c.upstream >= 0 && !flush(c.upstream, c.toUpstream)) c.failed = true;
  // The visitor finished sending: pass the half-close on, keep the answer coming.
  if (c.clientEof && c.upstream >= 0 && c.toUpstream.empty() && !c.upstreamShut) {
    shutdown(c.upstream, SHUT_WR);
    c.upstreamShut = true;
  }
}

void PublicFront::readHead(Conn& c) {
  if (!readInto(c.client, c.head, c.failed)) {
    c.clientEof = true;
    return;
  }
  // Routing waits for the blank line that ends the head; a head past 16 KiB without one gets a
  // 431.
  if (c.head.find("\r\n\r\n") != std::string::npos) connectUpstream(c);
  else if (c.head.size() > kMaxHead) {
    c.toClient = plainAnswer("431 Request Header Fields Too Large", "request head too large\n");
    c.closing = true;
  }
}

void PublicFront::connectUpstream(Conn& c) {
  std::string label = hostLabel(hostHeader(c.head));
  // An unusable Host and a label that route_ maps to 0 both get the same 404.
  int port = label.empty() ? 0 : route_(label);
  if (port == 0) {
    c.toClient = plainAnswer("404 Not Found", "no tunnel is open at this address\n");
    c.closing = true;
    return;
  }
  c.upstream = dialLoopback(port);
  if (c.upstream < 0) {
    c.toClient = plainAnswer("502 Bad Gateway", "the tunnel's agent is not connected\n");
    c.closing = true;
    return;
  }
  // Body bytes read along with the head go first to the app, together with the head.
  c.toUpstream = std::move(c.head);
}

}  // namespace devservice
