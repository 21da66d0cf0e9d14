#pragma once
// One thread for the I/O thread's blocking work (name lookups can take seconds), started on
// first use. Jobs run there one after the other, in the order given.
#include <deque>
#include <functional>
#include <thread>

#include "state/mutex.h"

namespace quarvel {

class JobThread {
 public:
  using Job = std::function<void()>;
  JobThread() = default;
  ~JobThread();  // waits for the job under way; the ones still waiting are dropped
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  void run(Job job) EXCLUDES(mu_);

 private:
  void loop() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace quarvel
