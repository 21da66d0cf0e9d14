/*
 * Reads the kernel's TCP_INFO for a socket on Linux into a PathSample stamped with the steady
 * clock; other platforms get nothing.
 */
#include "link/tcp_path.h"

#include <cstddef>

#ifdef __linux__
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace quarvel {

std::optional<PathSample> readPath(int fd) {
#ifdef __linux__
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return std::nullopt;
  // A shorter reply from the kernel stops before tcpi_notsent_bytes, so the sample would lack
  // fields read below.
  if (len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof ti.tcpi_notsent_bytes) return std::nullopt;
  PathSample p;
  p.at = std::chrono::steady_clock::now();
  p.srtt = std::chrono::microseconds(ti.tcpi_rtt);
  p.minRtt = std::chrono::microseconds(ti.tcpi_min_rtt);
  p.bytesAcked = ti.tcpi_bytes_acked;
  p.cwndBytes = uint64_t(ti.tcpi_snd_cwnd) * ti.tcpi_snd_mss;
  p.unsentBytes = ti.tcpi_notsent_bytes;
  return p;
#else
  (void)fd;
  return std::nullopt;
#endif
}

}  // namespace quarvel
