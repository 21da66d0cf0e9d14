#pragma once
// End-to-end set-up for the data plane: a real sshd as the gateway, the agent's state in
// process with its SSH supervisor running, and small local TCP services.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway.h"
#include "cmd/wiring.h"
#include "link/ssh_link.h"
#include "state/app.h"
#include "support/process.h"

namespace linktest {

// A local service on one loopback address: echoes every byte, or answers every request head
// with a fixed HTTP response ("GET /big" gets a body of kBigBody bytes). One thread,
// poll-driven.
class LocalService {
 public:
  enum class Mode { Echo, Http };
  static constexpr size_t kBigBody = 3 * 1024 * 1024;
  explicit LocalService(Mode mode, const std::string& host = "127.0.0.1");
  ~LocalService();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run();
  Mode mode_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A free TCP port on 127.0.0.1 (nothing listens there).
int freePort();
// Connects to 127.0.0.1:port; -1 on failure.
int connectTo(int port, const std::string& host = "127.0.0.1");
// Sends `out`, half-closes, and reads until the peer closes (bounded); returns what came back.
std::string exchange(int port, const std::string& out, int timeoutMs = 10000);
// Polls `cond` every 20 ms until it holds or the time is up.
bool eventually(const std::function<bool()>& cond, int timeoutMs);

std::string randomBytes(size_t n, unsigned seed);
int openDescriptors();
long rssKiB();

class LinkFixture {
 public:
  // `tune` adjusts the gateway's options before it starts.
  explicit LinkFixture(const std::function<void(devservice::GatewayOptions&)>& tune = {});
  ~LinkFixture();

  // Adds a tunnel with a session on a fresh remote port, pointing at host:port.
  std::shared_ptr<quarvel::Tunnel> addTunnel(const std::string& localHost, int localPort);
  void startLink();
  // Starts the link and waits until it is up and every given tunnel has its listener.
  bool startListening(std::initializer_list<const quarvel::Tunnel*> tunnels);
  void stopLink();
  bool waitUp(int timeoutMs = 10000);
  // Waits until the tunnel's remote port relays to the local service.
  bool waitListening(const quarvel::Tunnel& t, int timeoutMs = 10000);
  std::string note();
  std::string knownHosts() const;

  testsupport::TempDir tmp;
  std::unique_ptr<devservice::Gateway> gateway;
  quarvel::App app;
  // As the run sequence wires the supervisor; tests replace parts.
  quarvel::LinkDeps deps = quarvel::linkDeps(app);

 private:
  std::thread supervisor_;
};

}  // namespace linktest
