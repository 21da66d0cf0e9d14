// linkprobe serve: the far end of the lab's own measurements (see probe_commands.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "probe_commands.h"
#include "probe_socket.h"

namespace linklab {
namespace {

// Cap on connections served at once; live counts detached serving threads, raised by runServe
// before each one starts and lowered by serveOne as it ends.
constexpr int kMaxConnections = 64;
std::atomic<int> live{0};

// Loops because a stream socket may return fewer bytes than asked; false on end of stream, an
// error, or a single wait longer than 10 s.
bool readExactly(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    long n = recvWithin(fd, buf + got, len - got, 10'000);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Reads a 4-byte network-order field; memcpy avoids an unaligned load, since p may point at head +
// 1.
uint32_t u32At(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

void serveOne(int fd) {
  // Nine bytes hold the largest header: 'D' followed by two u32 fields.
  char head[9];
  if (readExactly(fd, head, 1)) {
    if (head[0] == 'E') {
      echoUntilEnd(fd);
    } else if (head[0] == 'S' && readExactly(fd, head + 1, 4)) {
      RateResult r = receiveRate(fd, u32At(head + 1), 30'000);
      char answer[96];
      int len = std::snprintf(answer, sizeof answer, "bytes=%llu seconds=%.6f\n",
                              static_cast<unsigned long long>(r.bytes), r.seconds);
      sendAll(fd, answer, static_cast<size_t>(len));
    } else if (head[0] == 'D' && readExactly(fd, head + 1, 8)) {
      // Total sending time in ms: for example, a warm-up of 2000 and 10 seconds gives 2000 + 10 *
      // 1000 = 12000 ms.
      sendFor(fd, u32At(head + 1) + u32At(head + 5) * 1000);
      char drain[256];
      // Waits until the client closes its side or stays quiet for 10 s, so the close below does
      // not come while its data is still unread.
      while (recvWithin(fd, drain, sizeof drain, 10'000) > 0) {
      }
    }
  }
  close(fd);
  live--;
}

}  // namespace

// Serves probe connections until killed.
int runServe(const Args& args) {
  HostPort at;
  if (args.empty() || !parseHostPort(args[0], &at)) {
    std::fprintf(stderr, "usage: linkprobe serve HOST:PORT   (port 0: any; the port is printed)\n");
    return 2;
  }
  std::string why;
  int listener = listenTcp(at, &why);
  if (listener < 0) {
    std::fprintf(stderr, "linkprobe serve: %s\n", why.c_str());
    return 1;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // With port 0 the kernel chooses; getsockname gives the port actually bound, so the printed line
  // tells clients where to connect.
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
  std::printf("listening %s:%d\n", at.host.c_str(), ntohs(bound.sin_port));
  std::fflush(stdout);
  while (true) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Failed accepts are retried after 10 ms instead of ending the server.
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Above the cap the connection is accepted and closed at once, so the client sees the stream
    // end without any reply.
    if (live.load() >= kMaxConnections) {
      close(fd);
      continue;
    }
    live++;
    std::thread(serveOne, fd).detach();
  }
}

}  // namespace linklab
