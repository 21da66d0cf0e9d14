/*
 * Reads the kernel's TCP tables from /proc/net/tcp and tcp6 into TcpEntry values. It finds which
 * descriptors and processes hold a socket by matching the inode behind each "socket:[N]" link
 * under /proc. Byte counts for one socket come from TCP_INFO combined with the size of its send or
 * receive queue.
 */
#include "support/tcp_table.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

namespace {

int portOf(const std::string& addrPort) {
  auto colon = addrPort.rfind(':');
  // The port is hex after the last colon, e.g. "0100007F:1F90" gives 8080; no colon gives 0.
  return colon == std::string::npos ? 0 : int(std::strtol(addrPort.c_str() + colon + 1, nullptr, 16));
}

void readTable(const char* path, std::vector<TcpEntry>& out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    // Lines with fewer than ten fields are skipped.
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    TcpEntry e;
    e.localPort = portOf(local);
    e.remotePort = portOf(remote);
    // The state is hex as well: "01" is established, "0A" is listening.
    e.state = int(std::strtol(state.c_str(), nullptr, 16));
    auto colon = queues.find(':');
    // The queues field is "tx:rx" in hex, e.g. "00000010:00000000" is 16 bytes unacknowledged or
    // unsent and none unread.
    e.txQueue = std::strtoull(queues.substr(0, colon).c_str(), nullptr, 16);
    e.rxQueue = std::strtoull(queues.substr(colon + 1).c_str(), nullptr, 16);
    e.inode = std::strtoull(inode.c_str(), nullptr, 10);
    out.push_back(e);
  }
}

uint64_t socketInode(const std::string& fdPath) {
  char target[64];
  ssize_t n = readlink(fdPath.c_str(), target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  std::string t(target);
  if (t.rfind("socket:[", 0) != 0) return 0;
  // Skips the 8 characters of "socket:[", e.g. "socket:[4711]" gives 4711, since strtoull stops at
  // the bracket; 0 means the entry is not a socket or could not be read.
  return std::strtoull(t.c_str() + 8, nullptr, 10);
}

bool tcpInfo(int fd, tcp_info& ti) {
  socklen_t len = sizeof ti;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0;
}

int portOfName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace

std::vector<TcpEntry> tcpTable() {
  std::vector<TcpEntry> out;
  readTable("/proc/net/tcp", out);
  readTable("/proc/net/tcp6", out);
  return out;
}

std::optional<TcpEntry> tcpConnection(int localPort, int remotePort) {
  // The kernel lists the table in pieces, and while other tests open and close connections an
  // entry can be lost between them or listed twice: read it again before saying there is none
  // or more than one.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::optional<TcpEntry> found;
    bool several = false;
    for (const auto& e : tcpTable()) {
      if (e.state != 1 || e.localPort != localPort || e.remotePort != remotePort) continue;
      // The same inode listed twice is one connection; two different inodes are several.
      several = several || (found && found->inode != e.inode);
      found = e;
    }
    // Otherwise the tables are read again, up to 20 times in all, before giving up.
    if (found && !several) return found;
  }
  return std::nullopt;
}

int ownConnectionTo(int remotePort) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int result = -1;
  while (dirent* ent = readdir(d)) {
    // Entries that are not sockets give inode 0 and are skipped; the first socket whose peer port
    // matches wins.
    int fd = std::atoi(ent->d_name);
    if (ent->d_name[0] == '.' || socketInode(std::string("/proc/self/fd/") + ent->d_name) == 0) continue;
    if (peerPortOf(fd) == remotePort) {
      result = fd;
      break;
    }
  }
  closedir(d);
  return result;
}

std::vector<pid_t> holdersOf(uint64_t inode) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent* p = readdir(proc)) {
    pid_t pid = pid_t(std::atoi(p->d_name));
    // Non-numeric entries such as "self" parse to 0 and are skipped; fd directories that cannot be
    // opened are skipped too.
    if (pid <= 0) continue;
    std::string dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] != '.' && socketInode(dir + "/" + f->d_name) == inode) {
        pids.push_back(pid);
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return pids;
}

uint64_t bytesWritten(int fd) {
  tcp_info ti{};
  int outq = 0;
  if (!tcpInfo(fd, ti) || ioctl(fd, SIOCOUTQ, &outq) != 0) return 0;
  // Acknowledged bytes plus SIOCOUTQ's unacknowledged and unsent ones, e.g. 1000 acked and 200
  // queued gives 1200; 0 when either query fails.
  return ti.tcpi_bytes_acked + uint64_t(outq);
}

uint64_t bytesRead(int fd) {
  tcp_info ti{};
  int unread = 0;
  if (!tcpInfo(fd, ti) || ioctl(fd, FIONREAD, &unread) != 0) return 0;
  // Received bytes minus those still unread in the receive queue, e.g. 1500 received with 500
  // unread gives 1000.
  return ti.tcpi_bytes_received - uint64_t(unread);
}

uint64_t bytesArrived(int fd) {
  tcp_info ti{};
  return tcpInfo(fd, ti) ? ti.tcpi_bytes_received : 0;
}

int localPortOf(int fd) { return portOfName(fd, false); }
int peerPortOf(int fd) { return portOfName(fd, true); }

}  // namespace testsupport
