/*
 * Samples TCP_INFO for round-trip times and acked bytes, on Linux only.
 */
#include "tunnel/tcp_path.h"

#include <cstddef>

#ifdef __linux__
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace quarvel {

bool readPath(int fd, PathSample& out) {
#ifdef __linux__
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
  // Kernels with a shorter tcp_info report a smaller len; unless it covers tcpi_min_rtt those
  // fields would stay zero, so no sample is given.
  if (len < offsetof(tcp_info, tcpi_min_rtt) + sizeof ti.tcpi_min_rtt) return false;
  out.at = std::chrono::steady_clock::now();
  out.srttUs = ti.tcpi_rtt;
  out.minRttUs = ti.tcpi_min_rtt;
  out.bytesAcked = ti.tcpi_bytes_acked;
  return true;
#else
  (void)fd;
  (void)out;
  return false;
#endif
}

}  // namespace quarvel
