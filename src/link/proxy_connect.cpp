#include "link/proxy_connect.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/tcp_connect.h"
#include "state/text.h"
#include "state/tunnel.h"

namespace quarvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxAnswerHead = 16 * 1024;
constexpr size_t kMaxStatusLineShown = 200;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Waits for `events` until the deadline; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = poll(&p, 1, remainingMs(deadline));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

// Wipes a buffer that held credentials before it is freed.
void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string connectRequest(const ProxyUrl& proxy, const std::string& target) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.hasCredentials) {
    std::string pair = proxy.user + ":" + proxy.password;
    std::string encoded = base64(pair);
    req += "Proxy-Authorization: Basic " + encoded + "\r\n";
    wipe(pair);
    wipe(encoded);
  }
  req += std::string("User-Agent: quarvel/") + QUARVEL_VERSION + "\r\n\r\n";
  return req;
}

bool sendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    if (!waitFor(fd, POLLOUT, deadline)) return false;
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

enum class HeadRead { ok, closed, timedOut, tooLong };

// Reads the answer head up to and including its empty line, and not one byte more: the
// gateway's first bytes may already be waiting behind it. Peeks, then takes only head bytes.
HeadRead readHead(int fd, Clock::time_point deadline, std::string& head) {
  char buf[2048];
  while (head.size() < kMaxAnswerHead) {
    if (!waitFor(fd, POLLIN, deadline)) return HeadRead::timedOut;
    size_t want = std::min(sizeof buf, kMaxAnswerHead - head.size());
    ssize_t n = recv(fd, buf, want, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return HeadRead::closed;
    size_t searchFrom = head.size() >= 3 ? head.size() - 3 : 0;
    std::string seen = head + std::string(buf, size_t(n));
    size_t end = seen.find("\r\n\r\n", searchFrom);
    size_t take = end == std::string::npos ? size_t(n) : end + 4 - head.size();
    ssize_t got = recv(fd, buf, take, MSG_DONTWAIT);
    if (got != ssize_t(take)) return HeadRead::closed;
    head.append(buf, take);
    if (end != std::string::npos) return HeadRead::ok;
  }
  return HeadRead::tooLong;
}

// "HTTP/1.1 407 Proxy Authentication Required" -> 407; 0 when it is no HTTP status line.
int statusOf(const std::string& line) {
  if (line.rfind("HTTP/", 0) != 0) return 0;
  size_t sp = line.find(' ');
  if (sp == std::string::npos || sp + 4 > line.size()) return 0;
  long long code = 0;
  std::string digits = line.substr(sp + 1, 3);
  if (!parseInt64(digits, code) || code < 100 || code > 999) return 0;
  if (sp + 4 < line.size() && line[sp + 4] != ' ') return 0;
  return int(code);
}

ProxyConnectResult fail(int fd, ProxyFailure why, std::string text) {
  if (fd >= 0) close(fd);
  return {-1, Error::msg(std::move(text)), why, {}};
}

}  // namespace

ProxyConnectResult connectThroughProxy(const ProxyUrl& proxy, const std::string& host, int port,
                                       std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string via = "proxy " + proxy.address();
  TcpConnectResult tcp = connectTcp(proxy.host, proxy.port, limit);
  if (!tcp.err.ok()) {
    std::string cause = tcp.failedAt == TcpStep::resolve ? "DNS lookup failed: " + tcp.err.text()
                                                         : std::strerror(tcp.err.sysErrno());
    ProxyConnectResult r = fail(-1, ProxyFailure::unreachable, via + " unreachable: " + cause);
    if (tcp.failedAt == TcpStep::connect && pathFailure(tcp.err.sysErrno())) r.deadPath = std::move(tcp.addresses);
    return r;
  }
  int fd = tcp.fd;
  std::string target = localTarget(host, port);
  std::string request = connectRequest(proxy, target);
  bool sent = sendAll(fd, request, deadline);
  wipe(request);
  if (!sent) return fail(fd, ProxyFailure::noAnswer, via + " did not take the CONNECT request for " + target);

  std::string head;
  switch (readHead(fd, deadline, head)) {
    case HeadRead::ok:
      break;
    case HeadRead::timedOut:
      return fail(fd, ProxyFailure::noAnswer, via + " did not answer the CONNECT for " + target + " in time");
    case HeadRead::closed:
      return fail(fd, ProxyFailure::noAnswer, via + " closed the connection without answering the CONNECT for " + target);
    case HeadRead::tooLong:
      return fail(fd, ProxyFailure::noAnswer, via + " sent an answer head longer than 16 KiB");
  }
  std::string statusLine = head.substr(0, head.find("\r\n"));
  int status = statusOf(statusLine);
  if (status >= 200 && status < 300) return {fd, {}, ProxyFailure::none, {}};
  if (status == 0) return fail(fd, ProxyFailure::noAnswer, via + " did not answer in HTTP");

  std::string shown = escapeControls(statusLine.substr(0, kMaxStatusLineShown));
  // Some proxies answer wrong credentials with 401 instead of 407.
  if ((status == 407 || status == 401) && proxy.hasCredentials) {
    return fail(fd, ProxyFailure::credentialsRefused,
                via + " refused the user name and password from " + proxy.variable + ": " + shown);
  }
  if (status == 407) {
    return fail(fd, ProxyFailure::authRequired,
                via + " requires authentication: put user:password@ in " +
                    (proxy.variable.empty() ? std::string("the proxy URL") : proxy.variable));
  }
  return fail(fd, ProxyFailure::refused, via + " refused CONNECT " + target + ": " + shown);
}

}  // namespace quarvel
