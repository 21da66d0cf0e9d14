#pragma once
// What the kernel holds for TCP connections on this machine (/proc/net/tcp and tcp6), and who
// holds them: lets a test account for every byte between two processes.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace testsupport {

struct TcpEntry {
  int localPort = 0;
  int remotePort = 0;
  int state = 0;         // 1: established
  uint64_t txQueue = 0;  // bytes sent and not yet acknowledged, or not yet sent
  uint64_t rxQueue = 0;  // bytes received and not yet read
  uint64_t inode = 0;
};

std::vector<TcpEntry> tcpTable();
// The established connection with these ports, if there is exactly one.
std::optional<TcpEntry> tcpConnection(int localPort, int remotePort);
// The established connection whose remote end is `remotePort` and which this process holds,
// as a descriptor of this process (-1 when there is none).
int ownConnectionTo(int remotePort);
// Every process holding the socket.
std::vector<pid_t> holdersOf(uint64_t inode);

// Bytes the application has written into the socket since it was opened (acknowledged,
// in flight or unsent), and bytes that arrived on it and were read.
uint64_t bytesWritten(int fd);
uint64_t bytesRead(int fd);
// Bytes that arrived on the socket, read or not.
uint64_t bytesArrived(int fd);
int localPortOf(int fd);
int peerPortOf(int fd);

}  // namespace testsupport
