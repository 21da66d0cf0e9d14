#pragma once
// The emulated link between two interfaces: frames received on the client side go through
// the up line and out of the gateway side, and the other way through the down line. One
// thread, one epoll set: both packet sockets, a timer for the next frame due and the signals
// that cut and restore the link.
#include <cstdint>
#include <string>

#include "delay_line.h"
#include "packet_port.h"

namespace linklab {

struct WireOptions {
  std::string clientIf, gatewayIf;
  LineSettings up, down;
  std::string stateFile;  // "open" or "cut", rewritten after every change
};

class Wire {
 public:
  explicit Wire(WireOptions o) : o_(std::move(o)), up_(o_.up), down_(o_.down) {}
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Runs until SIGTERM or SIGINT; SIGUSR1 cuts both directions, SIGUSR2 restores them, SIGHUP
  // prints the counters. False with a reason when it could not start.
  bool run(std::string* why);
  // The counters of both directions, one line each.
  std::string report();

 private:
  struct Side {
    PacketPort* in;
    PacketPort* out;
    DelayLine* line;
    bool blocked = false;      // `out` was full; waiting for it to be writable
    bool watchingOut = false;  // the epoll set waits for `out` to be writable
    unsigned long lost = 0;
  };
  bool setUp(std::string* why);
  void receive(Side& s);
  void deliverDue(Side& s);
  bool handleSignals();  // false when asked to stop
  void armTimer();
  void watchWritable();
  void writeState();

  WireOptions o_;
  PacketPort client_, gateway_;
  DelayLine up_, down_;
  Side upSide_{&client_, &gateway_, &up_};
  Side downSide_{&gateway_, &client_, &down_};
  int epoll_ = -1, timer_ = -1, signals_ = -1;
  int64_t timerAt_ = 0;  // when the timer is set to fire; 0: disarmed
};

}  // namespace linklab
