#include "devservice/http_call.h"

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "loopback_ports.h"

namespace devtest {

Reply call(int port, const std::string& method, const std::string& path, const std::string& body,
           const Headers& headers) {
  httplib::Client client("127.0.0.1", port);
  // A 5 s connect and 10 s read timeout keep a dead port from stalling a test.
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  httplib::Headers h(headers.begin(), headers.end());
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = h;
  req.body = body;
  // JSON is the default type only for a non-empty body that sets no Content-Type of its own.
  if (!body.empty() && !req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
  Reply r;
  if (auto res = client.send(req)) {
    r.status = res->status;
    r.body = res->body;
    r.contentType = res->get_header_value("Content-Type");
  }
  return r;
}

std::string rawExchange(int port, const std::string& bytes, bool halfClose) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = devservice::loopbackAddress(port);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size())) {
    if (halfClose) shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    // 200 ms poll slices let the deadline be checked; POLLHUP lets recv return 0 on a closed peer
    // and end the loop.
    while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 200) >= 0) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  close(fd);
  return out;
}

}  // namespace devtest
