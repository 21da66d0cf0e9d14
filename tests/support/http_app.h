#pragma once
// A local HTTP server on 127.0.0.1 for tests: routes are added to `http` before start().
#include <httplib.h>

#include <thread>

namespace testsupport {

class HttpApp {
 public:
  HttpApp() = default;
  ~HttpApp();
  HttpApp(const HttpApp&) = delete;
  HttpApp& operator=(const HttpApp&) = delete;

  // Binds an ephemeral port and serves on a thread; returns once the server accepts, so a
  // stop() right after cannot be missed by a loop that has not started yet.
  int start();
  void stop();
  int port() const { return port_; }

  httplib::Server http;

 private:
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testsupport
