// A group of coroutine tasks with one place that stops them all: the
// lifetime model of both ends of the relay protocol (a client session's
// tasks; a server connection's tasks; the server's connections).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::base {

// Every task is started here, each bound to a cancellation signal of its
// own. cancel() emits terminal cancellation on all of them: whatever each
// task is waiting for (a timer, a socket, a name lookup) ends at once with
// operation_aborted. Tasks are not interrupted by exceptions once cancelled:
// their way out (closing a socket, telling the peer) runs as it would after
// any failed wait, and they read why from their owner's state.
//
// Threads: spawn, run, cancel, size and wait may be called from any thread.
// A task runs on the executor it was spawned on (use a strand where several
// threads run the io_context); its signal is emitted there too, so a task
// and its cancellation never race.
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts a task on the group's executor, or on `ex`. After cancel()
  // nothing new starts: the task is dropped unstarted (its frame and
  // arguments are destroyed). Returns whether it started.
  bool spawn(boost::asio::awaitable<void> task) { return spawn(ex_, std::move(task)); }
  bool spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
    return start(std::move(ex), std::move(task), true, [](std::exception_ptr) {
      // Tasks report failures through their results and events; they do
      // not throw.
    });
  }

  // Runs a task whose result someone waits for: `done(exception_ptr, T)`.
  // It starts even after cancel() (its waiter needs an answer; everything
  // it could wait for is closed by then), and a cancel() while it runs
  // reaches it like any other task.
  template <typename T, typename Done>
  void run(boost::asio::awaitable<T> task, Done done) {
    start(ex_, std::move(task), false, std::move(done));
  }

  // Cancels every running task, each on its own executor; later spawn()
  // calls start nothing.
  void cancel() {
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      entries.assign(entries_.begin(), entries_.end());
    }
    // Emitting never completes a wait inline (completions are posted), and
    // the lock is not held, so a task's way out may spawn or end freely.
    for (auto& e : entries) {
      boost::asio::dispatch(e->ex, [e] {
        if (!e->finished) e->signal.emit(boost::asio::cancellation_type::terminal);
      });
    }
  }

  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // Tasks started and not yet finished.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // Waits until every task has finished, at most `bound`; true when they
  // all did. Await it from a strand or a one-thread executor.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration bound) {
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, bound);
    {
      std::lock_guard lock(mu_);
      if (entries_.empty()) co_return true;
      waiters_.push_back(timer);
    }
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mu_);
    std::erase(waiters_, timer);
    co_return entries_.empty();
  }

 private:
  struct Entry {
    explicit Entry(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    boost::asio::any_io_executor ex;
    boost::asio::cancellation_signal signal;
    bool finished = false;  // touched on `ex` only
  };

  template <typename T>
  static boost::asio::awaitable<T> unthrowing(boost::asio::awaitable<T> task) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      co_return co_await std::move(task);
    }
  }

  template <typename T, typename Done>
  bool start(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task, bool refuseCancelled, Done done) {
    auto entry = std::make_shared<Entry>(ex);
    std::list<std::shared_ptr<Entry>>::iterator it;
    {
      std::lock_guard lock(mu_);
      if (refuseCancelled && cancelled_) return false;
      it = entries_.insert(entries_.end(), entry);
    }
    boost::asio::co_spawn(
        ex, unthrowing(std::move(task)),
        boost::asio::bind_cancellation_slot(
            entry->signal.slot(), [this, it, entry, done = std::move(done)](std::exception_ptr e, auto&&... value) {
              entry->finished = true;
              finish(it);
              done(e, std::forward<decltype(value)>(value)...);
            }));
    return true;
  }

  void finish(std::list<std::shared_ptr<Entry>>::iterator it) {
    std::vector<std::shared_ptr<boost::asio::steady_timer>> wake;
    {
      std::lock_guard lock(mu_);
      entries_.erase(it);
      if (entries_.empty()) wake.swap(waiters_);
    }
    for (auto& t : wake) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Entry>> entries_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
  bool cancelled_ = false;
};

// Whether the task awaiting this has been cancelled (by its group).
inline boost::asio::awaitable<bool> taskCancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace quorvel::base
