// The tasks of one relay session and the one place that stops them
// (internal).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <list>
#include <type_traits>
#include <utility>

namespace quorvel::relayclient {

// Every task of a session is started here, on the session's one thread (all
// members are called there), each bound to a cancellation signal of its own.
// cancel() emits terminal cancellation on all of them: whatever each task is
// waiting for (a timer, a socket, a name lookup, the token provider) ends at
// once with operation_aborted. Tasks are not interrupted by exceptions once
// cancelled: their way out (closing a socket, telling the server) runs as it
// would after any failed wait, and they read why from the session's state.
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts a task of the session. After cancel() nothing new starts: the
  // task is dropped unstarted (its frame and arguments are destroyed).
  void spawn(boost::asio::awaitable<void> task) {
    if (cancelled_) return;
    start(std::move(task), [](std::exception_ptr) {
      // Session tasks report failures through their results and events;
      // they do not throw.
    });
  }

  // Runs a task whose result someone waits for: `done(exception_ptr, T)`.
  // It starts even after cancel() (its waiter needs an answer; everything
  // it could wait for is closed by then), and a cancel() while it runs
  // reaches it like any other task.
  template <typename T, typename Done>
  void run(boost::asio::awaitable<T> task, Done done) {
    start(std::move(task), std::move(done));
  }

  // Cancels every running task; later spawn() calls start nothing.
  void cancel() {
    cancelled_ = true;
    // Emitting never completes a wait inline (completions are posted), so
    // no entry leaves the list while it is walked.
    for (auto& s : signals_) s.emit(boost::asio::cancellation_type::terminal);
  }

  bool cancelled() const { return cancelled_; }
  // Tasks started and not yet finished.
  std::size_t size() const { return signals_.size(); }

 private:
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
  void start(boost::asio::awaitable<T> task, Done done) {
    auto it = signals_.emplace(signals_.end());
    boost::asio::co_spawn(ex_, unthrowing(std::move(task)),
                          boost::asio::bind_cancellation_slot(
                              it->slot(), [this, it, done = std::move(done)](std::exception_ptr e, auto&&... value) {
                                signals_.erase(it);
                                done(e, std::forward<decltype(value)>(value)...);
                              }));
  }

  boost::asio::any_io_executor ex_;
  std::list<boost::asio::cancellation_signal> signals_;
  bool cancelled_ = false;
};

// Whether the task awaiting this has been cancelled (by its group).
inline boost::asio::awaitable<bool> taskCancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace quorvel::relayclient
