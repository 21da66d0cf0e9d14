// linkprobe ping: round-trip time of small messages over one TCP connection.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "probe_commands.h"
#include "probe_socket.h"

namespace linklab {

// Each wait may last 10 minutes, so a client that pauses between messages keeps its echo; a longer
// silence ends it.
void echoUntilEnd(int fd) {
  char buf[16384];
  long n;
  while ((n = recvWithin(fd, buf, sizeof buf, 600'000)) > 0) {
    if (!sendAll(fd, buf, static_cast<size_t>(n))) return;
  }
}

// Prints min, median and max round-trip time in ms of `count` 64-byte messages.
int runPing(const Args& args) {
  HostPort to;
  if (args.empty() || !parseHostPort(args[0], &to)) {
    std::fprintf(stderr, "usage: linkprobe ping HOST:PORT [--count N] [--interval-ms I]\n");
    return 2;
  }
  // The count is raised to at least 1; a value that is not a number makes stoi throw.
  int count = std::max(1, std::stoi(option(args, "--count", "20")));
  int intervalMs = std::stoi(option(args, "--interval-ms", "50"));
  std::string why;
  int fd = dialTcp(to, 10'000, &why);
  // The single byte 'E' puts the server connection into echo mode.
  if (fd < 0 || !sendAll(fd, "E", 1)) {
    std::fprintf(stderr, "linkprobe ping: %s\n", why.c_str());
    return 1;
  }
  std::vector<double> ms;
  char msg[64] = {}, back[64];
  for (int i = 0; i < count; ++i) {
    int64_t t0 = monotonicNs();
    if (!sendAll(fd, msg, sizeof msg)) break;
    size_t got = 0;
    // An echo may come back in pieces, so all 64 bytes are collected before the clock is read.
    while (got < sizeof back) {
      long n = recvWithin(fd, back + got, sizeof back - got, 10'000);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof back) break;
    ms.push_back((monotonicNs() - t0) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  close(fd);
  // Any missing answer fails the whole run instead of printing figures from fewer samples.
  if (ms.size() < static_cast<size_t>(count)) {
    std::fprintf(stderr, "linkprobe ping: %zu of %d answers\n", ms.size(), count);
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  // The median index is size / 2, so 20 samples give the 11th smallest.
  std::printf("rtt_ms min=%.2f median=%.2f max=%.2f n=%zu\n", ms.front(), ms[ms.size() / 2], ms.back(), ms.size());
  return 0;
}

}  // namespace linklab
