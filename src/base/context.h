// Cancellation token with parent propagation and deadlines.
//
// A Context is a cheap handle to shared state. It is done once its cancel
// action runs, its parent is done, or its deadline passes; from then on err()
// tells why (ErrCanceled or ErrDeadlineExceeded). Threads can wait for it, and
// callbacks registered with onCancel run once when it becomes done (used to
// close sockets and cancel asynchronous operations).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"

namespace quorvel {

// "context canceled": the cancel action of the context or of an ancestor ran.
extern const Err ErrCanceled;
// "context deadline exceeded": the deadline of the context or of an ancestor passed.
extern const Err ErrDeadlineExceeded;

class Context;
using CancelFunc = std::function<void()>;

struct ContextWithCancel;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // The root context: never done, no deadline. A default-constructed
  // Context is the same.
  static Context background();
  Context();

  // A child that is done when `cancel` runs or the parent is done.
  static ContextWithCancel withCancel(const Context& parent);
  // A child that is also done at `deadline` (or the parent's, if earlier).
  static ContextWithCancel withDeadline(const Context& parent, Clock::time_point deadline);
  static ContextWithCancel withTimeout(const Context& parent, Clock::duration timeout);

  bool done() const;
  // Why the context is done: ErrCanceled, ErrDeadlineExceeded, or none yet.
  std::optional<Err> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Block the calling thread until done (or until the timeout passes).
  void wait() const;
  bool waitFor(Clock::duration timeout) const;  // true when done

  // A registered cancel callback. Destroying (or reset()ting) it unregisters
  // the callback; if the callback is running on another thread at that
  // moment, this waits for it to finish, so the callback never outlives the
  // objects it refers to.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&& other) noexcept;
    Callback& operator=(Callback&& other) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback() { reset(); }
    void reset();

   private:
    friend class Context;
    std::shared_ptr<Context::State> state_;
    std::uint64_t id_ = 0;
  };

  // Runs `fn` once when the context becomes done; at once (on this thread)
  // when it is done already. Never runs for background().
  [[nodiscard]] Callback onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  friend struct State;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace quorvel
