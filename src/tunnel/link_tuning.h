#pragma once
// How the I/O loop shares the SSH connection among relays. Prototype: the levers can be set
// from the environment (QUARVEL_TUNE_*) so the link lab can measure each one alone.
#include <cstddef>
#include <string>

namespace quarvel {

struct LinkTuning {
  // Bytes the socket may hold unsent before relays stop reading their local sockets; 0: no gate
  // (relays write up to the channel window and libssh keeps whatever the socket refuses).
  size_t queueTarget = 64 * 1024;
  // Bytes one relay moves per turn before the next relay with data gets its turn.
  size_t quantum = 16 * 1024;
  // TCP_NOTSENT_LOWAT on the SSH socket; 0: leave the system's.
  size_t notsentLowat = 64 * 1024;
  // TCP_CONGESTION on the SSH socket; empty: the system's default.
  std::string congestion = "bbr";
  // Receive window granted per accepted channel; 0: libssh's own (1,280,000).
  size_t channelWindow = 16 * 1024 * 1024;
  // Bytes taken before the window is topped up again; 0: half the window.
  size_t windowStep = 128 * 1024;
  // First window of a channel, doubled while the sender fills it within a round trip; 0: fixed.
  size_t windowStart = 2 * 1024 * 1024;

  // A relay that joins the ring goes first: a short answer does not wait behind bulk turns.
  size_t newFirst = 1;
  // Cap on the SSH socket's unacknowledged plus unsent bytes; 0: none, 1: measured from the path.
  size_t outqCap = 1;
  size_t queueDelayUs = 5000;
  size_t startupGainPct = 200;
  size_t probeCycle = 0;

  static const LinkTuning& get();
};

}  // namespace quarvel
