#pragma once
// Channel bytes handed to libssh that it has not sent on. While a key exchange that libssh
// started by itself runs (after a set amount of data either way: about 1 GiB with chacha20),
// it queues channel data and still takes every write, and its output buffer reads as empty:
// without this count the send room would hand out room again every round while all of it
// piles up in that queue.
#include <cstddef>
#include <cstdint>

namespace quarvel {

class HeldByLibrary {
 public:
  // `handed`: channel bytes given to libssh since the last call; `written`: the payload of every
  // packet libssh has sent on so far (before compression, so a smaller packet never reads as
  // bytes held).
  void update(size_t handed, uint64_t written) {
    uint64_t wrote = written - written_;
    written_ = written;
    // Message headers make what was sent more than what was handed. The surplus is not kept:
    // it would grow with every packet and hide a queue later.
    held_ = held_ + handed > wrote ? held_ + handed - wrote : 0;
  }
  uint64_t bytes() const { return held_; }

 private:
  uint64_t written_ = 0;
  uint64_t held_ = 0;
};

}  // namespace quarvel
