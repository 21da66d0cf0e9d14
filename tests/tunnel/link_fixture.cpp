/*
 * Provides local TCP services, socket helpers and a fixture for end-to-end link tests.
 * LocalService binds a kernel-chosen loopback port and serves it from one poll thread, which an
 * eventfd stops. LinkFixture's constructor creates the agent's key, installs it as the gateway's
 * authorized key and starts the gateway. startLink runs connectSSH on a supervisor thread;
 * stopLink ends it by setting quit, closing the client and joining, and the destructor calls
 * stopLink first.
 */
#include "tunnel/link_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>

#include "link/agent_key.h"
#include "link/dial.h"

namespace linktest {

namespace {

// Accepts numeric literals only, trying IPv4 first: "::1" fails as IPv4 and fills a sockaddr_in6,
// while a name such as "localhost" returns false.
bool fillAddr(const std::string& host, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
    return true;
  }
  return false;
}

constexpr const char* kHttpAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

std::string bigAnswer() {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(LocalService::kBigBody) + "\r\n\r\n" +
         std::string(LocalService::kBigBody, 'b');
}

}  // namespace

// Port 0 lets the kernel pick; getsockname reads the chosen port back. The listening socket is
// non-blocking so the accept loop in run ends on EAGAIN.
LocalService::LocalService(Mode mode, const std::string& host) : mode_(mode) {
  sockaddr_storage ss;
  socklen_t len;
  fillAddr(host, 0, ss, len);
  listenFd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len);
  ::listen(listenFd_, 512);
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

// The eventfd write makes run's poll return and leave its loop; the join comes before closing, so
// the thread never polls closed descriptors.
LocalService::~LocalService() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
  thread_.join();
  close(listenFd_);
  close(stopFd_);
}

// Each connection is polled for input only while it has nothing queued, and for output otherwise,
// so nothing new is read until a reply has been sent in full.
void LocalService::run() {
  struct Conn {
    std::string out;
    std::string head;
  };
  std::map<int, Conn> conns;
  char buf[65536];
  for (;;) {
    std::vector<pollfd> fds{{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (auto& [fd, c] : conns) fds.push_back({fd, short(c.out.empty() ? POLLIN : POLLOUT), 0});
    // A failed poll, for example one interrupted by a signal, simply retries.
    if (poll(fds.data(), fds.size(), 1000) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents) {
      int fd;
      while ((fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        // Default-inserts an empty Conn; new descriptors join the poll set on the next pass.
        conns[fd];
        ++accepted_;
      }
    }
    // Index 2 onward skips the stop and listen entries, matching the order the vector was built
    // in.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      Conn& c = conns[fd];
      bool drop = false;
      if (!c.out.empty()) {
        ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) c.out.erase(0, size_t(n));
        drop = n < 0 && errno != EAGAIN;
      } else {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Overwriting is enough: reads stop while out holds unsent bytes.
        if (n > 0 && mode_ == Mode::Echo) c.out.assign(buf, size_t(n));
        if (n > 0 && mode_ == Mode::Http) {
          c.head.append(buf, size_t(n));
          size_t end;
          // Pipelined heads each get an answer. "GET /x HTTP/1.1\r\n\r\n" gets the short reply,
          // and the head is erased through end + 4, leaving any following request.
          while ((end = c.head.find("\r\n\r\n")) != std::string::npos) {
            c.out += c.head.compare(0, 8, "GET /big") == 0 ? bigAnswer() : kHttpAnswer;
            c.head.erase(0, end + 4);
          }
        }
        // EOF closes the connection; exchange half-closes after sending, so the service replies,
        // sees EOF and closes, which gives exchange its EOF.
        drop = n == 0 || (n < 0 && errno != EAGAIN);
      }
      if (drop) {
        close(fd);
        conns.erase(fd);
      }
    }
  }
  for (auto& [fd, c] : conns) close(fd);
}

// The kernel picks an unused port; closing releases it for a later bind.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len;
  fillAddr("127.0.0.1", 0, ss, len);
  bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  close(fd);
  return port;
}

// Blocking connect; the caller owns and must close the returned descriptor.
int connectTo(int port, const std::string& host) {
  sockaddr_storage ss;
  socklen_t len;
  if (!fillAddr(host, port, ss, len)) return -1;
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Each pass polls for at most 100 ms, sends what fits, half-closes once all is sent, then reads.
// It stops at EOF, a hard error or the deadline and returns what arrived, which is empty when the
// connection was refused.
std::string exchange(int port, const std::string& out, int timeoutMs) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string in;
  size_t sent = 0;
  bool shut = false;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, short(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    poll(&p, 1, 100);
    if (sent < out.size()) {
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
    } else if (!shut) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) in.append(buf, size_t(n));
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
  }
  close(fd);
  return in;
}

// The condition is checked at least once, even with a zero timeout.
bool eventually(const std::function<bool()>& cond, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// std::mt19937 output is fixed by the standard, so a seed gives the same bytes everywhere; each
// byte keeps the low 8 bits of a draw.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

// The count includes "." and ".." and the descriptor opendir holds, a constant offset, so values
// from two calls still compare.
int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // VmRSS is given in kB; stol skips the leading spaces and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

LinkFixture::LinkFixture(const std::function<void(devservice::GatewayOptions&)>& tune) {
  devservice::GatewayOptions opts;
  opts.dir = tmp.file("gateway");
  opts.authorizedKeysPath = tmp.file("authorized_keys");
  // For debugging: LINKTEST_SSHD_LOGLEVEL=DEBUG3 LINKTEST_KEEP_LOGS=1 keeps sshd's log.
  if (const char* level = getenv("LINKTEST_SSHD_LOGLEVEL")) opts.logLevel = level;
  // tune runs before the Gateway is built, so it can change any option.
  if (tune) tune(opts);
  gateway = std::make_unique<devservice::Gateway>(opts);
  app.cfg.dir = tmp.file("home/.quarvel");
  app.cfg.sshHost = gateway->sshHost();
  // The agent's own key, as the real dial loads it; the gateway lets it in.
  auto k = quarvel::ensureKey(app.cfg);
  if (!k.ok()) throw std::runtime_error(k.error().text());
  // The public key must be authorized before the gateway starts.
  testsupport::writeFile(opts.authorizedKeysPath, testsupport::readFile(quarvel::keyPath(app.cfg) + ".pub"));
  if (quarvel::Error err = gateway->start(); !err.ok()) throw std::runtime_error(err.text());
}

LinkFixture::~LinkFixture() {
  stopLink();
  // Copied here because tmp, which holds the log, is destroyed after this body.
  if (getenv("LINKTEST_KEEP_LOGS")) {
    testsupport::writeFile("/tmp/linktest-sshd.log", testsupport::readFile(gateway->logPath()));
  }
}

// Name and session come from the count before the push: the first tunnel is "t0" with sessionID 1.
std::shared_ptr<quarvel::Tunnel> LinkFixture::addTunnel(const std::string& localHost, int localPort) {
  auto t = app.newTunnel();
  t->name = "t" + std::to_string(app.tunnels.size());
  t->localHost = localHost;
  t->localPort = localPort;
  t->sessionID = int64_t(app.tunnels.size()) + 1;
  t->remotePort = freePort();
  app.tunnels.push_back(t);
  return t;
}

void LinkFixture::startLink() {
  supervisor_ = std::thread([this] { quarvel::connectSSH(app.link, app.quit, deps); });
}

bool LinkFixture::startListening(std::initializer_list<const quarvel::Tunnel*> tunnels) {
  startLink();
  if (!waitUp()) return false;
  for (const auto* t : tunnels) {
    if (!waitListening(*t)) return false;
  }
  return true;
}

void LinkFixture::stopLink() {
  if (!supervisor_.joinable()) return;
  // quit is set before the client is closed so that connectSSH can see it once the session ends.
  app.quit.set();
  {
    quarvel::MutexLock lock(app.mu);
    if (app.link.ssh) app.link.ssh->close();
  }
  supervisor_.join();
}

bool LinkFixture::waitUp(int timeoutMs) {
  return eventually(
      [this] {
        quarvel::MutexLock lock(app.mu);
        return app.link.sshUp;
      },
      timeoutMs);
}

bool LinkFixture::waitListening(const quarvel::Tunnel& t, int timeoutMs) {
  return eventually(
      [&] {
        quarvel::MutexLock lock(app.mu);
        return t.listener != nullptr;
      },
      timeoutMs);
}

std::string LinkFixture::note() {
  quarvel::MutexLock lock(app.mu);
  return app.link.sshNote;
}

std::string LinkFixture::knownHosts() const { return testsupport::readFile(app.cfg.dir + "/known_hosts"); }

}  // namespace linktest
