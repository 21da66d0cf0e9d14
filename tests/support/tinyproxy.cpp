/*
 * Runs tinyproxy in the foreground as a Child, with a config written into its own TempDir. It
 * counts as up once a loopback connection to its port succeeds. Stopping destroys the Child, which
 * kills and reaps it.
 */
#include "support/tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace testsupport {
namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// Binds loopback port 0 so the kernel picks a free port, reads it back and then releases it for
// tinyproxy; 0 when either call fails.
int unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Any successful connect means something listens on the port.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool haveTinyproxy() { return access(kTinyproxy, X_OK) == 0; }

Tinyproxy::Tinyproxy(TinyproxyOptions opts) : opts_(std::move(opts)) {}

Tinyproxy::~Tinyproxy() { stop(); }

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::log() const { return readFile(dir_.file("tinyproxy.log")); }

bool Tinyproxy::start(std::string* why) {
  // A port once chosen is kept, so a restart listens where the old URL points.
  if (port_ == 0) port_ = unusedPort();
  std::ofstream conf(dir_.file("tinyproxy.conf"), std::ios::trunc);
  conf << "Port " << port_ << "\n"
       << "Listen 127.0.0.1\n"
       << "Timeout 30\n"
       << "LogFile \"" << dir_.file("tinyproxy.log") << "\"\n"
       << "LogLevel Connect\n"
       << "MaxClients 50\n"
       << "Allow 127.0.0.1\n"
       << "DisableViaHeader Yes\n";
  // Each given port becomes a ConnectPort line; with none given, no line restricts CONNECT.
  for (int p : opts_.connectPorts) conf << "ConnectPort " << p << "\n";
  if (!opts_.user.empty()) conf << "BasicAuth " << opts_.user << " " << opts_.password << "\n";
  conf.close();
  child_ = std::make_unique<Child>(std::vector<std::string>{kTinyproxy, "-d", "-c", dir_.file("tinyproxy.conf")},
                                   std::map<std::string, std::string>{});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) return true;
    // wait(0) polls once; a value means tinyproxy has exited, so waiting longer is pointless.
    if (child_->wait(std::chrono::milliseconds(0))) break;  // it ended
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Its standard error followed by its log file; resetting child_ then kills it if it still runs.
  if (why) *why = "tinyproxy did not come up: " + child_->err() + log();
  child_.reset();
  return false;
}

void Tinyproxy::stop() { child_.reset(); }

}  // namespace testsupport
