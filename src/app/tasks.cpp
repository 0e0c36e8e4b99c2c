// The real timer service.
#include <algorithm>
#include <map>

#include "app/app.h"

namespace quorvel::app {

namespace {

class ThreadTimerService : public TimerService, public std::enable_shared_from_this<ThreadTimerService> {
 public:
  struct Entry : Timer {
    // Weak, so a timer handle does not keep the service alive; stop() after the service is gone
    // does nothing.
    std::weak_ptr<ThreadTimerService> owner;
    std::uint64_t id = 0;
    void stop() override {
      if (auto o = owner.lock()) o->cancel(id);
    }
  };

  ThreadTimerService() {
    dispatcher_ = std::thread([this] { run(); });
  }
  ~ThreadTimerService() override { shutdown(); }

  Clock::time_point now() override { return Clock::now(); }

  std::shared_ptr<Timer> afterFunc(Clock::duration delay, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    e->owner = weak_from_this();
    std::lock_guard<std::mutex> g(m_);
    // The entry keeps id 0 here. Real ids start at 1, so stopping it cancels nothing.
    if (closed_) return e;
    e->id = ++nextID_;
    // A negative delay counts as zero: -5 ms is due at once. The dispatcher must then be woken,
    // since the new entry may be due before the one it is waiting for.
    pending_.emplace(e->id, Pending{Clock::now() + std::max(delay, Clock::duration::zero()), std::move(fn)});
    cv_.notify_all();
    return e;
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> g(m_);
      closed_ = true;
      pending_.clear();
      cv_.notify_all();
    }
    // The dispatcher is joined first, so it can no longer hand callbacks to the group when that
    // closes. Pending timers are dropped, but callbacks already started are waited for.
    if (dispatcher_.joinable()) dispatcher_.join();
    callbacks_.closeAndJoin();
  }

 private:
  struct Pending {
    Clock::time_point at;
    std::function<void()> fn;
  };

  void cancel(std::uint64_t id) {
    std::lock_guard<std::mutex> g(m_);
    pending_.erase(id);
  }

  void run() {
    std::unique_lock<std::mutex> g(m_);
    while (!closed_) {
      auto next = std::min_element(pending_.begin(), pending_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      if (next == pending_.end()) {
        cv_.wait(g);
        continue;
      }
      if (next->second.at > Clock::now()) {
        cv_.wait_until(g, next->second.at);
        continue;
      }
      // Taking the entry out before unlocking means it runs at most once, and that a later cancel
      // comes too late. The lock is released because spawn may join threads.
      std::function<void()> fn = std::move(next->second.fn);
      pending_.erase(next);
      g.unlock();
      callbacks_.spawn(std::move(fn));
      g.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::uint64_t nextID_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  WorkerThreads callbacks_;
  std::thread dispatcher_;
};

}  // namespace

std::shared_ptr<TimerService> newThreadTimerService() {
  return std::make_shared<ThreadTimerService>();
}

}  // namespace quorvel::app
