#pragma once
// A raw packet socket on one network interface that sees every frame the interface receives
// and sends frames out of it. Frames carry the kernel's virtio-net header in front, so
// segmentation-offload frames and pending checksums pass through unchanged.
#include <cstddef>
#include <string>
#include <string_view>

namespace linklab {

class PacketPort {
 public:
  PacketPort() = default;
  ~PacketPort();
  PacketPort(const PacketPort&) = delete;
  PacketPort& operator=(const PacketPort&) = delete;

  // Opens the interface (non-blocking); false with a reason on failure.
  bool open(const std::string& ifname, std::string* why);
  int fd() const { return fd_; }
  // One frame into buf: its length, 0 when none is waiting, -1 on an error (errno set).
  long receive(char* buf, size_t cap);
  enum class Sent { ok, blocked, lost };
  // blocked: the socket is full, try the same frame again once it is writable.
  Sent send(std::string_view frame);
  // Frames the kernel dropped so far because this socket's receive buffer was full.
  unsigned long kernelDrops();

 private:
  int fd_ = -1;
  unsigned long drops_ = 0;
};

// Bytes a received frame (virtio-net header first) takes on the wire once segmented.
size_t wireBytes(std::string_view frame);

}  // namespace linklab
