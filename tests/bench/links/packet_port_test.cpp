#include "packet_port.h"

#include <gtest/gtest.h>

#include <string>

namespace linklab {
namespace {

// A received frame: virtio-net header, Ethernet, IPv4 (20 bytes), TCP (32 bytes), payload.
std::string tcpFrame(size_t payload, uint8_t gsoType, uint16_t gsoSize, uint16_t hdrLen) {
  std::string f(10, '\0');
  f[1] = static_cast<char>(gsoType);
  f[2] = static_cast<char>(hdrLen & 0xff);
  f[3] = static_cast<char>(hdrLen >> 8);
  f[4] = static_cast<char>(gsoSize & 0xff);
  f[5] = static_cast<char>(gsoSize >> 8);
  std::string eth(14, '\0');
  eth[12] = 0x08;  // IPv4
  std::string ip(20, '\0');
  ip[0] = 0x45;
  ip[9] = 6;  // TCP
  std::string tcp(32, '\0');
  tcp[12] = static_cast<char>(8 << 4);  // 8 words of header
  return f + eth + ip + tcp + std::string(payload, 'x');
}

TEST(WireBytes, CountsEverySegmentsHeadersOfAnOffloadFrame) {
  struct Case {
    const char* what;
    std::string frame;
    size_t wire;
  } cases[] = {
      {"plain frame: as it is", tcpFrame(1448, 0, 0, 0), 66 + 1448},
      // 4000 bytes in segments of 1448: three packets, each with 66 bytes of headers. The
      // header length the kernel reports may cover more than the headers; the packet decides.
      {"offload frame", tcpFrame(4000, 1, 1448, 128), 4000 + 3 * 66},
      {"offload frame, ECN bit", tcpFrame(2896, 1 | 0x80, 1448, 66), 2896 + 2 * 66},
      {"shorter than a header", std::string(4, 'x'), 4},
  };
  for (const auto& c : cases) EXPECT_EQ(wireBytes(c.frame), c.wire) << c.what;
}

}  // namespace
}  // namespace linklab
