#pragma once
// Small blocking-socket helpers for the lab's measuring tools; every wait has a time limit.
#include <cstddef>
#include <cstdint>
#include <string>

namespace linklab {

int64_t monotonicNs();

struct HostPort {
  std::string host;
  int port = 0;
};
// "a.b.c.d:port"; false when it is not of that form.
bool parseHostPort(const std::string& text, HostPort* out);

// A connected TCP socket with TCP_NODELAY, or -1 with a reason.
int dialTcp(const HostPort& to, int timeoutMs, std::string* why);
// A listening TCP socket, or -1 with a reason.
int listenTcp(const HostPort& at, std::string* why);

// Waits up to timeoutMs for the socket to be readable; then one recv. Bytes read, 0 at the
// end of the stream, -1 on an error or when the time ran out (errno ETIMEDOUT).
long recvWithin(int fd, char* buf, size_t cap, int timeoutMs);
bool sendAll(int fd, const void* data, size_t len);

}  // namespace linklab
