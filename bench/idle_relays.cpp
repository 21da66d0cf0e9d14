// CPU the agent spends per round trip on one busy connection while many others stay open and
// idle: a wake-up should cost what happened in it, not every open connection.
//   idle_relays PORT IDLE REQUESTS AGENT_PID [deaf]
// Opens IDLE connections to 127.0.0.1:PORT and leaves them quiet, then sends REQUESTS
// keep-alive "GET /1k" requests one after the other on one more connection, and prints the
// agent's CPU time (user + system, from /proc) and the wall time per round trip. With "deaf"
// the quiet connections each ask for "/big" and never read the answer, so their relays wait
// for a channel window that does not open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream f(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && (f >> field); ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// One request and its whole answer (head plus Content-Length bytes); false on any failure.
bool roundTrip(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return false;
  std::string in;
  char buf[8192];
  size_t need = std::string::npos;
  while (need == std::string::npos || in.size() < need) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, size_t(n));
    size_t head = in.find("\r\n\r\n");
    if (need == std::string::npos && head != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      if (cl == std::string::npos || cl > head) return false;
      need = head + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: idle_relays PORT IDLE REQUESTS AGENT_PID [deaf]\n");
    return 2;
  }
  int port = std::atoi(argv[1]), idle = std::atoi(argv[2]), requests = std::atoi(argv[3]), pid = std::atoi(argv[4]);
  bool deaf = argc == 6 && std::string(argv[5]) == "deaf";
  const std::string big = "GET /big HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> quiet;
  for (int i = 0; i < idle; ++i) {
    int fd = connectTo(port);
    if (fd < 0) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
    if (deaf) {
      int small = 4096;  // the answer backs up into the channel soon
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      send(fd, big.data(), big.size(), MSG_NOSIGNAL);
    }
    quiet.push_back(fd);
  }
  // Every idle connection reaches the local service before the clock starts, and the deaf ones
  // have filled their windows: the agent has gone quiet (at most two minutes).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int i = 0; deaf && i < 240; ++i) {
    double before = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (cpuSeconds(pid) - before < 0.02) break;
  }
  int busy = connectTo(port);
  const std::string request = "GET /1k HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (busy < 0 || !roundTrip(busy, request)) {
    std::fprintf(stderr, "the busy connection failed\n");
    return 1;
  }
  double cpu0 = cpuSeconds(pid);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    if (!roundTrip(busy, request)) {
      std::fprintf(stderr, "round trip %d failed\n", i);
      return 1;
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSeconds(pid) - cpu0;
  std::printf("%s %d: agent CPU %.1f us per round trip, wall %.1f us per round trip\n", deaf ? "deaf" : "idle", idle,
              cpu * 1e6 / requests, wall * 1e6 / requests);
  for (int fd : quiet) close(fd);
  close(busy);
  return 0;
}
