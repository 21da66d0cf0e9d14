#pragma once
// How far a TCP socket's outgoing bytes have got: what the peer has acknowledged so far and
// what is written but not yet acknowledged.
#include <cstdint>
#include <optional>

namespace quarvel {

struct SendQueue {
  uint64_t acked = 0;   // over the connection's life
  uint64_t waiting = 0; // written by us, not yet acknowledged (unsent ones included)
};

std::optional<SendQueue> sendQueueOf(int fd);
// Nothing written and unacknowledged: one look, without the acknowledged count.
bool sendQueueEmpty(int fd);

}  // namespace quarvel
