#pragma once
// Channel bytes handed to libssh that have not reached the socket. While a key exchange that
// libssh started by itself runs (it renews the keys after about 1 GiB), it queues channel data
// and still takes every write, and its output buffer reads as empty: without this count the
// send room would hand out room again every round while all of it piles up in that queue.
#include <cstddef>
#include <cstdint>

namespace quarvel {

class HeldByLibrary {
 public:
  // `handed`: channel bytes given to libssh since the last call; `written`: every byte libssh
  // has written to the socket so far.
  void update(size_t handed, uint64_t written) {
    uint64_t wrote = written - written_;
    written_ = written;
    // Framing makes what reaches the socket more than what was handed. The surplus is not
    // kept: it would grow with every packet and hide a queue later.
    held_ = held_ + handed > wrote ? held_ + handed - wrote : 0;
  }
  uint64_t bytes() const { return held_; }

 private:
  uint64_t written_ = 0;
  uint64_t held_ = 0;
};

}  // namespace quarvel
