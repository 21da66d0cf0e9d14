#include "link/netlink_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel {
namespace {

bool isChange(const nlmsghdr& h) {
  return h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR || h.nlmsg_type == RTM_NEWROUTE;
}

}  // namespace

NetlinkWatcher::~NetlinkWatcher() {
  if (fd_ >= 0) close(fd_);
}

Error NetlinkWatcher::open() {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) return Error::sys(errno, "netlink socket");
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    Error err = Error::sys(errno, "netlink bind");
    close(fd_);
    fd_ = -1;
    return err;
  }
  return {};
}

bool NetlinkWatcher::drain() {
  alignas(nlmsghdr) char buf[16384];
  bool changed = false;
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      // ENOBUFS: the kernel dropped notices for us; whatever they were, something changed.
      if (errno == ENOBUFS) changed = true;
      if (errno == EINTR || errno == ENOBUFS) continue;
      return changed;
    }
    if (n == 0) return changed;
    if (from.nl_pid != 0) continue;  // only the kernel's own notices
    int len = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (isChange(*h)) changed = true;
    }
  }
}

}  // namespace quarvel
