#include "app/worker_threads.h"

namespace quorvel::app {

bool WorkerThreads::spawn(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> g(m_);
    if (closed_) return false;
    // Join the threads that have ended, outside the lock.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    ++running_;
    tasks_.push_back(Task{std::thread([this, done, fn = std::move(fn)] {
                            fn();
                            std::lock_guard<std::mutex> g(m_);
                            done->store(true);
                            --running_;
                            cv_.notify_all();
                          }),
                          done});
  }
  for (auto& t : finished) t.join();
  return true;
}

void WorkerThreads::closeAndJoin() {
  std::vector<Task> all;
  {
    std::lock_guard<std::mutex> g(m_);
    closed_ = true;
    all.swap(tasks_);
  }
  for (auto& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

bool WorkerThreads::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_);
  return cv_.wait_for(g, timeout, [&] { return running_ == 0; });
}

}  // namespace quorvel::app
