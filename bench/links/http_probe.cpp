// linkprobe http: latency of small HTTP requests, one at a time: each on a new connection,
// all on one keep-alive connection, or the two in turn. One line per request ("new <ms>",
// "ka <ms>" or "<kind> error") goes to the output as soon as it is known. SIGTERM or SIGINT
// stops it after the request under way, so a request started under load still counts.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <string>
#include <thread>

#include "probe_commands.h"
#include "probe_socket.h"

namespace linklab {
namespace {

std::atomic<bool> stopping{false};
std::string requestHead;  // request line and Host header; the last header and blank line follow

void onStop(int) { stopping = true; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one response (head, then a body framed by Content-Length or by the end of the
// stream). False on an error or a time-out.
bool readResponse(int fd, int timeoutMs, bool* mayReuse) {
  std::string data;
  char buf[16384];
  size_t headEnd = std::string::npos;
  long long length = -1;
  int64_t deadline = monotonicNs() + int64_t{timeoutMs} * 1'000'000;
  while (true) {
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      std::string head = lower(data.substr(0, headEnd));
      size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos) length = std::stoll(head.substr(cl + 17));
      bool http10 = head.rfind("http/1.0", 0) == 0;
      *mayReuse = length >= 0 && head.find("\r\nconnection: close") == std::string::npos &&
                  (!http10 || head.find("\r\nconnection: keep-alive") != std::string::npos);
      headEnd += 4;
    }
    if (headEnd != std::string::npos && length >= 0 && data.size() >= headEnd + static_cast<size_t>(length)) {
      return true;
    }
    int left = static_cast<int>((deadline - monotonicNs()) / 1'000'000);
    if (left <= 0) return false;
    long n = recvWithin(fd, buf, sizeof buf, std::min(left, 100));
    if (n == 0) return headEnd != std::string::npos && length < 0;  // body to the end of the stream
    if (n < 0) {
      if (errno == ETIMEDOUT) continue;
      return false;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

namespace {

// One request on fd (dialled first when it is -1); the latency in ms, or -1 on failure. The
// connection is closed unless it is to be kept and the answer allows it. A request goes out in
// one write, as a browser's does: in two, a forwarder's gateway may hold the second part back
// for the acknowledgement of the first and add a round trip that no real client sees. A
// keep-alive request is timed on a connection already carrying requests: dialling it (the first
// time, or after the server closed it) and its first request, which waits for the forwarder to
// open its end, are not part of a keep-alive request's latency.
double timedRequest(const HostPort& to, bool keep, int timeoutMs, int& fd) {
  static const std::string keepAlive = "\r\n", close = "Connection: close\r\n\r\n";
  const std::string request = requestHead + (keep ? keepAlive : close);
  std::string why;
  bool reuse = false;
  if (fd < 0 && keep) {
    fd = dialTcp(to, timeoutMs, &why);
    if (fd < 0) return -1;
    if (!(sendAll(fd, request.data(), request.size()) && readResponse(fd, timeoutMs, &reuse) && reuse)) {
      ::close(fd);
      fd = -1;
      return -1;
    }
  }
  int64_t t0 = monotonicNs();
  if (fd < 0) fd = dialTcp(to, timeoutMs, &why);
  bool ok = fd >= 0 && sendAll(fd, request.data(), request.size()) && readResponse(fd, timeoutMs, &reuse);
  double ms = (monotonicNs() - t0) / 1e6;
  if (fd >= 0 && (!ok || !keep || !reuse)) {
    ::close(fd);
    fd = -1;
  }
  return ok ? ms : -1;
}

}  // namespace

// Requests one at a time; with --mode alternate, one on a new connection and one on the
// keep-alive connection in turn, so neither kind ever waits behind the other.
int runHttp(const Args& args) {
  HostPort to;
  std::string mode = option(args, "--mode", "new");
  if (args.empty() || !parseHostPort(args[0], &to) || (mode != "new" && mode != "keepalive" && mode != "alternate")) {
    std::fprintf(stderr,
                 "usage: linkprobe http HOST:PORT [--mode new|keepalive|alternate] [--path /1k] [--count N]\n"
                 "                      [--seconds S] [--interval-ms I] [--timeout-ms T] [--out FILE]\n"
                 "prints one line per request: \"new|ka <ms>\" or \"new|ka error\"\n");
    return 2;
  }
  long count = std::stol(option(args, "--count", "100"));
  double seconds = std::stod(option(args, "--seconds", "600"));
  int intervalMs = std::stoi(option(args, "--interval-ms", "100"));
  int timeoutMs = std::stoi(option(args, "--timeout-ms", "30000"));
  std::string outPath = option(args, "--out", "");
  FILE* out = outPath.empty() ? stdout : std::fopen(outPath.c_str(), "w");
  if (!out) {
    std::perror(outPath.c_str());
    return 1;
  }
  signal(SIGTERM, onStop);
  signal(SIGINT, onStop);
  requestHead = "GET " + option(args, "--path", "/1k") + " HTTP/1.1\r\nHost: " + to.host + "\r\n";
  int64_t end = monotonicNs() + static_cast<int64_t>(seconds * 1e9);
  int keptFd = -1;
  for (long i = 0; i < count && !stopping && monotonicNs() < end; ++i) {
    bool keep = mode == "keepalive" || (mode == "alternate" && i % 2 == 1);
    int fresh = -1;
    double ms = timedRequest(to, keep, timeoutMs, keep ? keptFd : fresh);
    if (ms >= 0) std::fprintf(out, "%s %.3f\n", keep ? "ka" : "new", ms);
    else std::fprintf(out, "%s error\n", keep ? "ka" : "new");
    std::fflush(out);
    for (int slept = 0; slept < intervalMs && !stopping; slept += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, intervalMs - slept)));
    }
  }
  if (keptFd >= 0) close(keptFd);
  if (out != stdout) std::fclose(out);
  return 0;
}

}  // namespace linklab
