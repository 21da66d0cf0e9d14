// How many bytes the agent itself holds while something on the way stops taking them. Every
// byte is accounted for in the kernel: what left the local services or the public client, what
// went into or came out of the agent's SSH socket, what the local sockets still hold. The rest
// is inside the agent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "support/tcp_table.h"
#include "tunnel/link_fixture.h"

namespace {

using linktest::LinkFixture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;

int acceptOne(int listenFd, std::chrono::milliseconds within) {
  pollfd p{listenFd, POLLIN, 0};
  if (poll(&p, 1, int(within.count())) != 1) return -1;
  return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

int listenOnLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(fd, 64);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Writes into every socket until none of them has taken a byte for half a second; returns the
// bytes that left the sockets (written minus what each still holds).
int64_t floodUntilStalled(const std::vector<int>& fds, const std::string& chunk) {
  std::vector<int64_t> written(fds.size(), 0);
  auto still = Clock::now();
  auto deadline = still + 30s;
  while (Clock::now() - still < 500ms && Clock::now() < deadline) {
    bool moved = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      ssize_t n = send(fds[i], chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written[i] += n;
        moved = true;
      }
    }
    if (moved) {
      still = Clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  int64_t left = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    int unsent = 0;
    ioctl(fds[i], SIOCOUTQ, &unsent);
    left += written[i] - unsent;
  }
  return left;
}

// Local services that accept `count` connections, then on go() write into all of them until
// nothing moves any more.
class FloodingServices {
 public:
  explicit FloodingServices(int count) : count_(count), chunk_(linktest::randomBytes(64 * 1024, 3)) {
    listenFd_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~FloodingServices() {
    if (!went_) go_.set_value();
    thread_.join();
    for (int fd : conns_) close(fd);
    close(listenFd_);
  }
  int port() const { return port_; }
  bool allAccepted() { return accepted_.get_future().wait_for(10s) == std::future_status::ready; }
  // Bytes the relays took from the services before they stopped reading.
  int64_t flood() {
    went_ = true;
    go_.set_value();
    auto f = taken_.get_future();
    return f.wait_for(60s) == std::future_status::ready ? f.get() : -1;
  }

 private:
  void run() {
    while (int(conns_.size()) < count_) {
      int fd = acceptOne(listenFd_, 10s);
      if (fd < 0) break;
      conns_.push_back(fd);
    }
    if (int(conns_.size()) == count_) accepted_.set_value();
    go_.get_future().wait();
    int64_t left = floodUntilStalled(conns_, chunk_);
    // What arrived at the relays' sockets and waits there unread was not taken either.
    for (int fd : conns_) {
      auto peer = testsupport::tcpConnection(testsupport::peerPortOf(fd), port_);
      if (peer) left -= int64_t(peer->rxQueue);
    }
    taken_.set_value(left);
  }

  int count_;
  std::string chunk_;
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
  std::promise<void> accepted_, go_;
  bool went_ = false;
  std::promise<int64_t> taken_;
  std::thread thread_;
};

// Stops the gateway's processes that hold one connection (SIGSTOP) until destroyed: the
// kernel still takes what fits in the socket's buffer, then the connection takes nothing.
class Frozen {
 public:
  explicit Frozen(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t p : pids_) kill(p, SIGSTOP);
  }
  ~Frozen() {
    for (pid_t p : pids_) kill(p, SIGCONT);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

std::vector<pid_t> gatewaySideOf(int sshFd, int gatewayPort) {
  auto conn = testsupport::tcpConnection(gatewayPort, testsupport::localPortOf(sshFd));
  return conn ? testsupport::holdersOf(conn->inode) : std::vector<pid_t>{};
}

// Sixteen local services answer with more than the channel windows hold. Whichever side stops
// taking bytes, the relays leave what they cannot pass on in the local sockets instead of
// taking it into the agent: from a service that keeps writing, a relay reads only what the
// SSH connection can take now.
TEST(RelayBounds, LocalBytesStayInTheLocalSocketsWhileTheWayOutIsBlocked) {
  struct Case {
    const char* name;
    bool gatewayStops;  // else the public clients read nothing
  };
  const Case cases[] = {
      {"the gateway takes nothing from the SSH connection", true},
      {"the public clients read nothing", false},
  };
  constexpr int kConns = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkFixture f;
    FloodingServices services(kConns);
    auto t = f.addTunnel("127.0.0.1", services.port());
    ASSERT_TRUE(f.startListening({t.get()})) << f.note();
    std::vector<int> clients;
    for (int i = 0; i < kConns; ++i) clients.push_back(linktest::connectTo(t->remotePort));
    ASSERT_TRUE(services.allAccepted());
    int ssh = testsupport::ownConnectionTo(f.gateway->port());
    ASSERT_GE(ssh, 0);

    std::unique_ptr<Frozen> frozen;
    if (c.gatewayStops) {
      frozen = std::make_unique<Frozen>(gatewaySideOf(ssh, f.gateway->port()));
      ASSERT_GT(frozen->size(), 0u);
    }
    int64_t before = int64_t(testsupport::bytesWritten(ssh));
    int64_t taken = services.flood();
    int64_t out = int64_t(testsupport::bytesWritten(ssh)) - before;
    ASSERT_GT(taken, 0);
    // SSH framing makes `out` a little larger than the payload it carries: never an excuse.
    EXPECT_LE(taken - out, kMiB) << "taken from the services " << taken << ", into the SSH socket " << out;
    frozen.reset();
    for (int fd : clients) close(fd);
  }
}

// A local service that accepts one connection and never reads from it.
class DeafService {
 public:
  DeafService() {
    listenFd_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { accepted_.set_value(acceptOne(listenFd_, 10s)); });
  }
  ~DeafService() {
    thread_.join();
    if (fd_ >= 0) close(fd_);
    close(listenFd_);
  }
  int port() const { return port_; }
  int conn() {
    if (fd_ < 0 && accepted_f_.wait_for(10s) == std::future_status::ready) fd_ = accepted_f_.get();
    return fd_;
  }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  int fd_ = -1;
  std::promise<int> accepted_;
  std::future<int> accepted_f_ = accepted_.get_future();
  std::thread thread_;
};

// One public client connected through the link to a DeafService, and the agent's SSH socket.
struct UploadPath {
  LinkFixture f;
  DeafService service;
  std::shared_ptr<quarvel::Tunnel> t;
  int client = -1;
  int local = -1;  // the service's end
  int ssh = -1;

  ~UploadPath() {
    if (client >= 0) close(client);
  }
  void connect() {
    t = f.addTunnel("127.0.0.1", service.port());
    ASSERT_TRUE(f.startListening({t.get()})) << f.note();
    client = linktest::connectTo(t->remotePort);
    ASSERT_GE(client, 0);
    local = service.conn();
    ASSERT_GE(local, 0);
    ssh = testsupport::ownConnectionTo(f.gateway->port());
    ASSERT_GE(ssh, 0);
  }
  // Bytes that reached the service's end, read or not, plus what the relay's end still holds.
  // None when the relay's end is not found.
  std::optional<int64_t> delivered(int64_t arrivedBefore = 0) const {
    auto relaySide = testsupport::tcpConnection(testsupport::peerPortOf(local), service.port());
    if (!relaySide) return std::nullopt;
    return int64_t(testsupport::bytesArrived(local)) - arrivedBefore + int64_t(relaySide->txQueue);
  }
};

// A client uploads far more than any window while the local service reads nothing: the agent
// keeps what the service's socket refuses, and no more than one channel window of it, however
// long the client goes on.
TEST(RelayBounds, AnUploadToADeafLocalServiceStopsAtOneWindow) {
  UploadPath u;
  ASSERT_NO_FATAL_FAILURE(u.connect());

  int64_t before = int64_t(testsupport::bytesRead(u.ssh));
  int64_t sent = floodUntilStalled({u.client}, linktest::randomBytes(64 * 1024, 5));
  ASSERT_GT(sent, 0);
  int64_t in = int64_t(testsupport::bytesRead(u.ssh)) - before;
  auto delivered = u.delivered();
  ASSERT_TRUE(delivered.has_value());
  // SSH framing makes `in` a little larger than the payload: the bound holds with it.
  EXPECT_LE(in - *delivered, 3 * kMiB) << "out of the SSH socket " << in << ", into the local socket " << *delivered;
}

// A client uploads as fast as the link goes while the local service reads, but slowly: what
// the agent holds at any moment stays within a window or so, however long the upload lasts.
TEST(RelayBounds, AnUploadToASlowLocalServiceStaysWithinAWindow) {
  UploadPath u;
  ASSERT_NO_FATAL_FAILURE(u.connect());

  std::atomic<bool> stop{false};
  std::thread reader([&] {  // about 3 MB/s
    std::vector<char> buf(32 * 1024);
    while (!stop) {
      while (recv(u.local, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        std::this_thread::sleep_for(10ms);
        if (stop) break;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  std::thread writer([&] {
    std::string chunk = linktest::randomBytes(64 * 1024, 9);
    auto end = Clock::now() + 6s;
    while (!stop && Clock::now() < end) {
      if (send(u.client, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) std::this_thread::sleep_for(2ms);
    }
  });
  int64_t inBefore = int64_t(testsupport::bytesRead(u.ssh));
  int64_t arrivedBefore = int64_t(testsupport::bytesArrived(u.local));
  int64_t peak = 0;
  for (auto end = Clock::now() + 6s; Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    int64_t in = int64_t(testsupport::bytesRead(u.ssh)) - inBefore;
    if (auto delivered = u.delivered(arrivedBefore)) peak = std::max(peak, in - *delivered);
  }
  stop = true;
  writer.join();
  reader.join();
  EXPECT_LE(peak, 3 * kMiB) << "the agent held up to " << peak << " bytes";
}

}  // namespace
