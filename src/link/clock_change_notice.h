#pragma once
// A descriptor that becomes readable when the system resumes from suspend (or the wall clock
// is set), and never otherwise: a timer on the wall clock armed far in the future and marked
// to be cancelled by any jump of that clock, which the kernel also does on resume. It lets a
// wait notice a wake-up at once without waking up while idle.
#include "state/error.h"

namespace quarvel {

class ClockChangeNotice {
 public:
  ClockChangeNotice() = default;
  ~ClockChangeNotice();
  ClockChangeNotice(const ClockChangeNotice&) = delete;
  ClockChangeNotice& operator=(const ClockChangeNotice&) = delete;

  Error open();
  int fd() const { return fd_; }
  // Takes what made the descriptor readable and arms it again; true when the clock jumped.
  bool drain();

 private:
  Error arm();
  int fd_ = -1;
};

}  // namespace quarvel
