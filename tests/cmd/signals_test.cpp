#include "cmd/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

namespace quarvel {
namespace {

// A restart replaces the process image from a thread that inherited the blocked mask; the
// mask survives execve, so it has to be lifted first. Runs in its own thread to leave the
// test runner's mask alone.
TEST(Signals, RestoreSignalMaskUnblocksOnlyTheStopSignals) {
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    restoreSignalMask();
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGINT));
    EXPECT_FALSE(sigismember(&now, SIGTERM));
    EXPECT_TRUE(sigismember(&now, SIGUSR1));
  }).join();
}

}  // namespace
}  // namespace quarvel
