#include "link/job_thread.h"

namespace quarvel {

JobThread::~JobThread() {
  std::thread worker;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    worker = std::move(thread_);
  }
  cv_.notifyAll();
  if (worker.joinable()) worker.join();
}

void JobThread::run(Job job) {
  {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  cv_.notifyAll();
}

void JobThread::loop() {
  mu_.lock();
  for (;;) {
    while (!stopping_ && jobs_.empty()) cv_.wait(mu_);
    if (stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    mu_.unlock();
    job();
    mu_.lock();
  }
  mu_.unlock();
}

}  // namespace quarvel
