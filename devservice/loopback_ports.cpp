#include "loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace devservice {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

namespace {

// Binds a socket to 127.0.0.1:port and reports the port bound (port 0: the kernel's choice),
// then releases it; 0 when the bind fails. With SO_REUSEADDR, Linux refuses the bind only
// while a socket listens there, not for connections in TIME_WAIT.
int bindOnce(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopbackAddress(port);
  socklen_t len = sizeof a;
  int bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    bound = ntohs(a.sin_port);
  }
  close(fd);
  return bound;
}

}  // namespace

int freeLoopbackPort(const std::vector<int>& taken) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    int port = bindOnce(0);
    if (port != 0 && std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
  }
  return 0;
}

bool isLoopbackPortListening(int port) { return bindOnce(port) == 0; }

}  // namespace devservice
