#pragma once
// One thread for the I/O thread's blocking work (name lookups can take seconds), started on
// first use. Jobs run there one after the other, in the order given.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quarvel {

class JobThread {
 public:
  using Job = std::function<void()>;
  JobThread() = default;
  ~JobThread();  // waits for the job under way; the ones still waiting are dropped
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  void run(Job job);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quarvel
