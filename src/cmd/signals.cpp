/*
 * Blocks the two stop signals and lets one detached thread take them synchronously with sigwait,
 * so no signal handler runs in any other thread.
 */
#include "cmd/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace quarvel {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void installSignalWatcher(std::function<void()> stop) {
  blockStopSignals();
  sigset_t set = stopSignals();
  std::thread([set, stop = std::move(stop)] {
    int sig = 0;
    // Only one signal is taken, and then the thread ends; stop is not called if sigwait fails.
    if (sigwait(&set, &sig) == 0) stop();
  }).detach();
}

void restoreSignalMask() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace quarvel
