#include "packet_port.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace linklab {
namespace {

// The kernel's virtio_net_hdr (its header does not compile as C++), little-endian here.
struct VnetHeader {
  uint8_t flags;
  uint8_t gsoType;
  uint16_t hdrLen;
  uint16_t gsoSize;
  uint16_t csumStart;
  uint16_t csumOffset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kGsoNone = 0, kGsoEcn = 0x80;

bool fail(std::string* why, const std::string& what) {
  if (why) *why = what + ": " + std::strerror(errno);
  return false;
}

// Ethernet, IP and TCP headers at the front of an Ethernet frame; `fallback` for anything
// else than TCP over IPv4 or IPv6.
size_t protocolHeaders(std::string_view eth, size_t fallback) {
  auto byte = [&](size_t i) { return i < eth.size() ? static_cast<unsigned char>(eth[i]) : 0u; };
  size_t type = byte(12) << 8 | byte(13), ip = 14, ipLen = 0;
  unsigned proto = 0;
  if (type == ETH_P_IP) {
    ipLen = (byte(ip) & 0x0f) * 4;
    proto = byte(ip + 9);
  } else if (type == ETH_P_IPV6) {
    ipLen = 40;
    proto = byte(ip + 6);
  }
  if (proto != IPPROTO_TCP || ipLen == 0) return fallback;
  return ip + ipLen + (byte(ip + ipLen + 12) >> 4) * 4;
}

}  // namespace

PacketPort::~PacketPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool PacketPort::open(const std::string& ifname, std::string* why) {
  unsigned index = if_nametoindex(ifname.c_str());
  if (index == 0) return fail(why, ifname);
  // Protocol 0 until bound, so no frame of another interface slips in before the bind.
  fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(why, "packet socket");
  int one = 1;
  if (setsockopt(fd_, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) return fail(why, "PACKET_VNET_HDR");
  // Only what the peer sent: frames leaving through this interface are not ours to carry.
  if (setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0) {
    return fail(why, "PACKET_IGNORE_OUTGOING");
  }
  // Room for a burst at full speed; a drop here would be a loss the link never had.
  int rcv = 32 << 20, snd = 8 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &snd, sizeof snd);
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(index);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(why, "bind " + ifname);
  packet_mreq promisc{};
  promisc.mr_ifindex = static_cast<int>(index);
  promisc.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, sizeof promisc) != 0) {
    return fail(why, "promiscuous " + ifname);
  }
  return true;
}

long PacketPort::receive(char* buf, size_t cap) {
  ssize_t n = recv(fd_, buf, cap, MSG_TRUNC);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  if (static_cast<size_t>(n) > cap) {
    errno = EMSGSIZE;
    return -1;
  }
  return n;
}

PacketPort::Sent PacketPort::send(std::string_view frame) {
  while (true) {
    ssize_t n = ::send(fd_, frame.data(), frame.size(), 0);
    if (n >= 0) return Sent::ok;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::blocked;
    // A full device queue loses the frame, as a full router port would.
    return Sent::lost;
  }
}

unsigned long PacketPort::kernelDrops() {
  tpacket_stats st{};
  socklen_t len = sizeof st;
  // Reading the statistics resets them.
  if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) drops_ += st.tp_drops;
  return drops_;
}

size_t wireBytes(std::string_view frame) {
  if (frame.size() < sizeof(VnetHeader)) return frame.size();
  VnetHeader h;
  std::memcpy(&h, frame.data(), sizeof h);
  size_t len = frame.size() - sizeof h;
  if ((h.gsoType & ~kGsoEcn) == kGsoNone || h.gsoSize == 0) return len;
  // Every segment repeats the headers in front of its share of the payload.
  size_t headers = std::min(protocolHeaders(frame.substr(sizeof h), h.hdrLen), len);
  size_t payload = len - headers;
  size_t segments = (payload + h.gsoSize - 1) / h.gsoSize;
  return segments == 0 ? len : payload + segments * headers;
}

}  // namespace linklab
