// WorkerThreads: plain threads that are started, and joined, as a group.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::app {

// The threads App starts and joins: publication runs, the saved-login
// restore, account work of timers. Finished threads are joined when the next
// one starts; closeAndJoin joins the rest and refuses new ones.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { closeAndJoin(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  // False (and `fn` dropped) once closed.
  bool spawn(std::function<void()> fn);
  void closeAndJoin();
  // Waits until no task runs (tests); false after the timeout.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  int running_ = 0;
  std::vector<Task> tasks_;
};

}  // namespace quorvel::app
