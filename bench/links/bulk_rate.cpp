// linkprobe rate: goodput of one bulk TCP transfer, measured at the receiving end after a
// warm-up, so slow start is left out.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "probe_commands.h"
#include "probe_socket.h"

namespace linklab {

// Reads until recvWithin returns 0 or less (end of stream, error, or idleMs without data); the
// warm-up clock starts at the first read, not at the call; e.g. first bytes at 1 s with a 2000 ms
// warm-up give warm = 3 s, and a last read at 8 s gives 5 s.
RateResult receiveRate(int fd, uint32_t warmupMs, int idleMs) {
  // A 64 KiB buffer kept off the stack, one per thread.
  static thread_local char buf[1 << 16];
  RateResult r;
  int64_t first = 0, warm = 0, last = 0;
  long n;
  while ((n = recvWithin(fd, buf, sizeof buf, idleMs)) > 0) {
    last = monotonicNs();
    // first is 0 only until data has arrived.
    if (first == 0) {
      first = last;
      warm = first + int64_t{warmupMs} * 1'000'000;
    }
    // Only reads landing at or after the warm-up point count, so slow start is excluded.
    if (last >= warm) r.bytes += static_cast<uint64_t>(n);
  }
  // If nothing arrived after the warm-up, seconds stays 0 and runRate reports the failure.
  if (last > warm) r.seconds = (last - warm) / 1e9;
  return r;
}

// Sends the same 64 KiB block until the time is up or a send fails, then half-closes so the peer
// sees the end of the stream while the answer can still be read.
void sendFor(int fd, uint32_t ms) {
  static thread_local char filler[1 << 16];
  int64_t end = monotonicNs() + int64_t{ms} * 1'000'000;
  while (monotonicNs() < end && sendAll(fd, filler, sizeof filler)) {
  }
  shutdown(fd, SHUT_WR);
}

// Sends (--up) or receives (--down) for warm-up + seconds and prints the rate after warm-up.
int runRate(const Args& args) {
  HostPort to;
  // Equal flags mean both or neither were given; exactly one of --up and --down is required.
  if (args.empty() || !parseHostPort(args[0], &to) || flag(args, "--up") == flag(args, "--down")) {
    std::fprintf(stderr, "usage: linkprobe rate HOST:PORT --up|--down [--seconds S] [--warmup-ms W]\n");
    return 2;
  }
  // stoul throws on a malformed value; main catches it and exits with 2.
  uint32_t seconds = static_cast<uint32_t>(std::stoul(option(args, "--seconds", "5")));
  uint32_t warmupMs = static_cast<uint32_t>(std::stoul(option(args, "--warmup-ms", "2000")));
  std::string why;
  int fd = dialTcp(to, 10'000, &why);
  if (fd < 0) {
    std::fprintf(stderr, "linkprobe rate: %s\n", why.c_str());
    return 1;
  }
  RateResult r;
  if (flag(args, "--up")) {
    // 'S' followed by the warm-up in network byte order, 5 bytes.
    char head[5] = {'S'};
    uint32_t w = htonl(warmupMs);
    std::memcpy(head + 1, &w, 4);
    sendAll(fd, head, sizeof head);
    // e.g. 2000 ms of warm-up plus 5 s is 7000 ms of sending.
    sendFor(fd, warmupMs + seconds * 1000);
    char answer[128] = {};
    size_t got = 0;
    long n;
    // Keeps one byte free so the answer stays NUL-terminated for sscanf.
    while (got + 1 < sizeof answer && (n = recvWithin(fd, answer + got, sizeof answer - 1 - got, 30'000)) > 0) {
      got += static_cast<size_t>(n);
    }
    unsigned long long bytes = 0;
    if (std::sscanf(answer, "bytes=%llu seconds=%lf", &bytes, &r.seconds) != 2) {
      std::fprintf(stderr, "linkprobe rate: no answer from the sink\n");
      close(fd);
      return 1;
    }
    r.bytes = bytes;
  } else {
    // 'D', then warm-up and seconds, each in network byte order: 9 bytes, after which the sink
    // sends and this side measures.
    char head[9] = {'D'};
    uint32_t w = htonl(warmupMs), s = htonl(seconds);
    std::memcpy(head + 1, &w, 4);
    std::memcpy(head + 5, &s, 4);
    sendAll(fd, head, sizeof head);
    r = receiveRate(fd, warmupMs, 30'000);
  }
  close(fd);
  if (r.seconds <= 0) {
    std::fprintf(stderr, "linkprobe rate: nothing arrived after the warm-up\n");
    return 1;
  }
  // Mbit/s is bytes * 8 / seconds / 1e6; e.g. 62500000 bytes in 5 s give 100 Mbit/s.
  std::printf("rate_mbit=%.3f bytes=%llu seconds=%.3f\n", r.bytes * 8 / r.seconds / 1e6,
              static_cast<unsigned long long>(r.bytes), r.seconds);
  return 0;
}

}  // namespace linklab
