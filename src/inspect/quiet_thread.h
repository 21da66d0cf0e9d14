#pragma once
// A helper thread that takes no process signals. The inspector and the event log start before
// the agent hands SIGINT and SIGTERM to its watcher; a thread of theirs that took one would end
// the process through the default action instead of the stop sequence.
#include <signal.h>

#include <thread>
#include <utility>

namespace quarvel {

template <class F>
std::thread quietThread(F&& f) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);  // the new thread starts with this mask
  std::thread t(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace quarvel
