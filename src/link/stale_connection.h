#pragma once
// A link that died silently (a dead path, a NAT that forgot it) leaves its connection open on
// the gateway, and with it the remote ports it listened on, until the gateway notices by
// itself, which can take minutes while the public side keeps it busy. Once the path works
// again the agent can end it at once: a SYN from the dead connection's own address and port
// makes the gateway answer with an acknowledgement of the connection it still holds (RFC 5961
// challenge ACK; RFC 793 peers reset it outright), which no socket here owns any more, so the
// kernel answers that with a reset carrying the exact sequence number the gateway expects.
// It is an ordinary socket bound to the old address and port, so it needs no privilege, and it
// goes only to the old connection's far end: the caller keeps that for direct connections to
// the gateway, never for one through a proxy. Where it cannot be sent, the gateway's own
// time-out for silent clients still frees the ports, only later.
#include <sys/socket.h>

#include "state/error.h"

namespace quarvel {

// The two ends of one TCP connection as this side sees them.
struct TcpEnds {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t size = 0;  // of each address
};

// The ends of a connected socket; false when it has none (never connected, not TCP).
bool tcpEndsOf(int fd, TcpEnds& out);

// Whether an address (its port aside) is still one of this machine's.
bool isLocalAddress(const sockaddr_storage& addr);

// Sends the SYN described above and returns at once. The dead connection's socket must be
// gone (closed) first, so its address and port are free. Fails when they cannot be bound any
// more (the address left the machine); then only the gateway's own time-out ends it.
Error resetAbandoned(const TcpEnds& ends);

}  // namespace quarvel
