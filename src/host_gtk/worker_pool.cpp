/*
 * Each thread repeats the same loop, taking the oldest job under the mutex and running it with the
 * mutex released, so a long job holds up neither posting nor the other threads.
 */
#include "host_gtk/worker_pool.h"

namespace quorvel::host_gtk {

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  stop();
}

bool WorkerPool::post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

std::deque<WorkerPool::Job> WorkerPool::stop() {
  std::deque<Job> left;
  {
    // Setting the flag and emptying the queue under one lock means a concurrent post is either
    // queued before this or refused.
    std::lock_guard lock(mu_);
    stopping_ = true;
    left.swap(queue_);
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  return left;
}

void WorkerPool::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Once stopping, the queue has been emptied, so front() below must not be reached.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace quorvel::host_gtk
