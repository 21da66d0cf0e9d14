#pragma once
// A real HTTP proxy for tests: tinyproxy on 127.0.0.1 with a config file of its own, started
// and stopped by PID.
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

struct TinyproxyOptions {
  std::string user;      // Basic authentication when set (tinyproxy takes [-a-z0-9._] only)
  std::string password;
  std::vector<int> connectPorts;  // ports CONNECT may reach; empty: any
};

class Tinyproxy {
 public:
  explicit Tinyproxy(TinyproxyOptions opts = {});
  ~Tinyproxy();  // stops it
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // Starts it and waits until it accepts connections; false with its log in `why`.
  bool start(std::string* why = nullptr);
  void stop();
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // Its log: one line per request, with the CONNECT target or the URL.
  std::string log() const;

 private:
  TinyproxyOptions opts_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// Whether tinyproxy is installed (scripts/install-deps.sh installs it).
bool haveTinyproxy();

}  // namespace testsupport
