/*
 * Serves the httplib server on its own thread between start() and stop(); the destructor stops it
 * too.
 */
#include "http_app.h"

#include <chrono>

namespace testsupport {

HttpApp::~HttpApp() { stop(); }

int HttpApp::start() {
  port_ = http.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { http.listen_after_bind(); });
  // At most 2500 polls of 2 ms, about 5 s.
  for (int i = 0; i < 2500 && !http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return port_;
}

void HttpApp::stop() {
  if (!thread_.joinable()) return;
  http.stop();
  thread_.join();
}

}  // namespace testsupport
