// A fixed set of threads for the page's bound operations, which may block on
// the network and so never run on the window's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::host_gtk {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  explicit WorkerPool(unsigned threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues a job; false once the pool is stopping.
  bool post(Job job);

  // Lets the running jobs finish, joins the threads and returns the jobs that
  // never started, so the caller can answer them.
  std::deque<Job> stop();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::host_gtk
