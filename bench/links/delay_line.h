#pragma once
// One direction of an emulated link: a bottleneck of a given rate with a tail-drop buffer,
// followed by a fixed propagation delay. Frames go in as they arrive and come out in order at
// the time they would reach the far end. Time is passed in, so the model runs without a clock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace linklab {

struct LineSettings {
  int64_t delayNs = 0;         // one-way propagation delay
  int64_t rateBitsPerSec = 0;  // 0: no bottleneck
  size_t queueBytes = 0;       // the bottleneck's buffer in wire bytes, the frame being sent
                               // included; used with a rate
  size_t holdBytes = 64 << 20; // everything held at once (buffer and frames in flight)
};

struct LineStats {
  uint64_t framesIn = 0, bytesIn = 0;
  uint64_t framesOut = 0, bytesOut = 0;
  uint64_t droppedFull = 0;  // tail drops: buffer or hold limit reached
  uint64_t droppedCut = 0;   // dropped while the line was cut
  size_t peakHeldBytes = 0;
};

class DelayLine {
 public:
  explicit DelayLine(LineSettings s) : s_(s) {}

  // Takes a frame that arrived at `nowNs`; `wireBytes` is what it occupies on the wire (a
  // segmentation-offload frame stands for several packets). False when it was dropped.
  bool offer(int64_t nowNs, std::string_view frame, size_t wireBytes);
  bool empty() const { return frames_.empty(); }
  // Arrival time of the oldest frame at the far end; only when not empty.
  int64_t nextDue() const { return frames_.front().dueNs; }
  const std::string& front() const { return frames_.front().bytes; }
  void pop();

  // A cut line drops everything, held frames included, until it is restored.
  void cut();
  void restore() { cut_ = false; }
  bool isCut() const { return cut_; }

  size_t heldBytes() const { return heldBytes_; }
  const LineStats& stats() const { return stats_; }

 private:
  struct Frame {
    int64_t dueNs;
    std::string bytes;
  };
  // Wire bytes still waiting in the bottleneck's buffer at `nowNs`.
  size_t backlogAt(int64_t nowNs) const;

  LineSettings s_;
  std::deque<Frame> frames_;
  size_t heldBytes_ = 0;
  int64_t linkFreeNs_ = 0;  // when the bottleneck has sent everything accepted so far
  bool cut_ = false;
  LineStats stats_;
};

}  // namespace linklab
