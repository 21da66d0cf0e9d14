/*
 * Drives the emulated link on one thread. setUp blocks the control signals, opens both packet
 * ports and adds them, a timerfd and a signalfd to one epoll set, and run then loops until a stop
 * signal arrives. On each wake-up, waiting frames go into the matching DelayLine, every frame due
 * within kSlackNs is sent, the writable watches are updated, and the timer is re-armed for the
 * earliest due frame. Each Side links an input port, an output port and a line, and its blocked
 * flag holds back delivery until EPOLLOUT reports that the output can be written again.
 */
#include "wire.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace linklab {
namespace {

// Limiting the batch keeps one busy socket from starving the other direction and the due
// deliveries.
constexpr int kBatch = 256;          // frames taken from one socket per wake-up
// A frame due at now + 15 µs goes out in this pass, which saves a timer wake-up for it.
constexpr int64_t kSlackNs = 20'000;  // frames this close to due go out with the current batch
constexpr size_t kFrameCap = 256 << 10;

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool fail(std::string* why, const std::string& what) {
  if (why) *why = what + ": " + std::strerror(errno);
  return false;
}

std::string lineReport(const char* name, const LineStats& s, unsigned long lost, unsigned long kernelDrops) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "%s frames_in=%llu bytes_in=%llu frames_out=%llu bytes_out=%llu dropped_full=%llu "
                "dropped_cut=%llu lost_on_send=%lu kernel_drops=%lu peak_held=%zu\n",
                name, static_cast<unsigned long long>(s.framesIn), static_cast<unsigned long long>(s.bytesIn),
                static_cast<unsigned long long>(s.framesOut), static_cast<unsigned long long>(s.bytesOut),
                static_cast<unsigned long long>(s.droppedFull), static_cast<unsigned long long>(s.droppedCut), lost,
                kernelDrops, s.peakHeldBytes);
  return buf;
}

}  // namespace

Wire::~Wire() {
  for (int fd : {epoll_, timer_, signals_}) {
    if (fd >= 0) close(fd);
  }
}

bool Wire::setUp(std::string* why) {
  sigset_t set;
  sigemptyset(&set);
  // The signals must be blocked before signalfd, so they queue on the fd instead of running their
  // default actions, such as ending the process.
  for (int sig : {SIGUSR1, SIGUSR2, SIGHUP, SIGTERM, SIGINT}) sigaddset(&set, sig);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return fail(why, "sigprocmask");
  signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0) return fail(why, "signalfd");
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) return fail(why, "timerfd");
  // When setUp fails partway, ~Wire closes whichever of epoll_, timer_ and signals_ were already
  // created.
  if (!client_.open(o_.clientIf, why) || !gateway_.open(o_.gatewayIf, why)) return false;
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return fail(why, "epoll");
  for (int fd : {client_.fd(), gateway_.fd(), timer_, signals_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return fail(why, "epoll_ctl");
  }
  // Writes the starting state so the state file exists from the moment the link runs.
  writeState();
  return true;
}

bool Wire::run(std::string* why) {
  if (!setUp(why)) return false;
  // Eight slots are enough, because only four fds are ever registered.
  std::vector<epoll_event> events(8);
  while (true) {
    int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(why, "epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      // A false result means SIGTERM or SIGINT, which ends run as a normal stop and returns true.
      if (fd == signals_ && !handleSignals()) return true;
      if (fd == timer_) {
        uint64_t expirations;
        // The timerfd is non-blocking, so reading until the read fails empties the expiration
        // count and clears its readiness.
        while (read(timer_, &expirations, sizeof expirations) > 0) {
        }
        timerAt_ = 0;  // a one-shot timer that fired is disarmed
      }
      if (events[i].events & EPOLLOUT) {
        // Writable again: whichever side waited on this socket may go on.
        if (fd == upSide_.out->fd()) upSide_.blocked = false;
        if (fd == downSide_.out->fd()) downSide_.blocked = false;
      }
      // A pending socket error is taken (and cleared) by the next receive.
      if (events[i].events & (EPOLLIN | EPOLLERR)) {
        // client_ is both upSide_.in and downSide_.out, so one event on it can unblock the down
        // side and also feed the up side.
        if (fd == client_.fd()) receive(upSide_);
        if (fd == gateway_.fd()) receive(downSide_);
      }
    }
    // Delivery runs after every wake-up, not only timer ones, because a frame just received may
    // already be due.
    deliverDue(upSide_);
    deliverDue(downSide_);
    watchWritable();
    armTimer();
  }
}

void Wire::receive(Side& s) {
  // Allocated once per thread and reused, so no wake-up allocates a frame buffer.
  static thread_local std::vector<char> buf(kFrameCap);
  for (int i = 0; i < kBatch; ++i) {
    long n = s.in->receive(buf.data(), buf.size());
    if (n <= 0) return;  // nothing more, or a frame too large to carry: dropped
    std::string_view frame(buf.data(), static_cast<size_t>(n));
    // The view points into the reused buffer and stays valid only until the next receive
    // overwrites it.
    s.line->offer(nowNs(), frame, wireBytes(frame));
  }
}

void Wire::deliverDue(Side& s) {
  if (s.blocked) return;
  int64_t limit = nowNs() + kSlackNs;
  while (!s.line->empty() && s.line->nextDue() <= limit) {
    // On blocked the frame stays at the head of the line, so the same frame is tried again once
    // the port turns writable.
    auto sent = s.out->send(s.line->front());
    if (sent == PacketPort::Sent::blocked) {
      s.blocked = true;
      return;
    }
    // A lost frame is counted and removed, never retried.
    if (sent == PacketPort::Sent::lost) s.lost++;
    s.line->pop();
  }
}

// Each side has a port of its own to send on, so its blocked state alone decides the watch.
void Wire::watchWritable() {
  for (Side* s : {&upSide_, &downSide_}) {
    // Only changes the registration when the wanted state differs; if epoll_ctl fails, watchingOut
    // is unchanged and the change is tried again on the next pass.
    if (s->watchingOut == s->blocked) continue;
    epoll_event ev{};
    // EPOLLIN stays on because this output port is also the other side's input.
    ev.events = s->blocked ? EPOLLIN | EPOLLOUT : EPOLLIN;
    ev.data.fd = s->out->fd();
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, s->out->fd(), &ev) == 0) s->watchingOut = s->blocked;
  }
}

void Wire::armTimer() {
  // 0 means no timer; blocked sides are skipped because EPOLLOUT, not time, lets them go on.
  int64_t next = 0;
  for (Side* s : {&upSide_, &downSide_}) {
    if (s->blocked || s->line->empty()) continue;
    if (next == 0 || s->line->nextDue() < next) next = s->line->nextDue();
  }
  // Avoids a system call when the earliest due time is unchanged.
  if (next == timerAt_) return;
  timerAt_ = next;
  itimerspec when{};  // all zero: disarmed
  // Absolute CLOCK_MONOTONIC, the clock nowNs also reads; for example, 5'250'000'000 ns becomes 5
  // s and 250'000'000 ns.
  when.it_value.tv_sec = next / 1'000'000'000;
  when.it_value.tv_nsec = next % 1'000'000'000;
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

bool Wire::handleSignals() {
  signalfd_siginfo info;
  // Drains every queued signal, since several may arrive before one wake-up.
  while (read(signals_, &info, sizeof info) == sizeof info) {
    switch (info.ssi_signo) {
      case SIGUSR1:
        up_.cut();
        down_.cut();
        writeState();
        break;
      case SIGUSR2:
        up_.restore();
        down_.restore();
        writeState();
        break;
      case SIGHUP:
        std::fputs(report().c_str(), stderr);
        break;
      // Only SIGTERM and SIGINT are left in the blocked set, so both of them stop the loop.
      default:
        return false;
    }
  }
  return true;
}

void Wire::writeState() {
  if (o_.stateFile.empty()) return;
  std::string tmp = o_.stateFile + ".tmp";
  // Written to a temporary file and renamed over the real one, so readers never see a half-written
  // file; the state comes from up_, and both lines are always cut and restored together.
  std::ofstream(tmp, std::ios::trunc) << (up_.isCut() ? "cut" : "open") << "\n";
  std::rename(tmp.c_str(), o_.stateFile.c_str());
}

std::string Wire::report() {
  // Kernel drops are taken from the receiving port of each direction: client_ for up and gateway_
  // for down.
  return lineReport("up", up_.stats(), upSide_.lost, client_.kernelDrops()) +
         lineReport("down", down_.stats(), downSide_.lost, gateway_.kernelDrops());
}

}  // namespace linklab
