#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {

const Err ErrCanceled = Err::New("context canceled");
const Err ErrDeadlineExceeded = Err::New("context deadline exceeded");

// The shared state of one context.
struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Err> err;
  std::optional<Clock::time_point> deadline;
  bool cancellable = true;  // false only for background()

  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Taken out by cancel() and not run yet: a callback unregistered meanwhile
  // is dropped from here and never runs.
  std::map<std::uint64_t, std::function<void()>> pending;
  std::uint64_t nextId = 1;
  // The callback being run by cancel(), and the thread running it.
  std::uint64_t runningId = 0;
  std::thread::id runningThread;

  // Our registration on the parent, removed when we are done or destroyed.
  std::shared_ptr<State> parent;
  std::uint64_t parentRegistration = 0;

  ~State() {
    if (parent && parentRegistration != 0) parent->remove(parentRegistration, false);
  }

  void cancel(const Err& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      pending.swap(callbacks);
    }
    cv.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        // Taken and marked running in one step, so that remove() either
        // drops it first or waits for it to finish.
        std::lock_guard lock(mu);
        if (pending.empty()) break;
        auto next = pending.begin();
        runningId = next->first;
        runningThread = std::this_thread::get_id();
        fn = std::move(next->second);
        pending.erase(next);
      }
      fn();
      {
        std::lock_guard lock(mu);
        runningId = 0;
      }
      cv.notify_all();
    }
    std::uint64_t registration = 0;
    {
      std::lock_guard lock(mu);
      registration = std::exchange(parentRegistration, 0);
    }
    if (parent && registration != 0) parent->remove(registration, false);
  }

  // Registers fn; returns 0 when it ran at once or can never run.
  std::uint64_t add(std::function<void()> fn) {
    std::unique_lock lock(mu);
    if (!cancellable) return 0;
    if (err) {
      lock.unlock();
      fn();
      return 0;
    }
    std::uint64_t id = nextId++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  // Unregisters a callback; with `waitRunning`, waits while another thread
  // is running it.
  void remove(std::uint64_t id, bool waitRunning) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    pending.erase(id);
    if (waitRunning) {
      cv.wait(lock, [&] { return runningId != id || runningThread == std::this_thread::get_id(); });
    }
  }
};

namespace {

// One thread that cancels contexts whose deadline passed. It holds weak
// references only, so a context dropped before its deadline costs nothing.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void schedule(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.push(Entry{when, std::move(state)});
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      lock.unlock();
      state->cancel(ErrDeadlineExceeded);
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::thread thread_;
  bool stopping_ = false;
};

std::shared_ptr<Context::State> makeBackground() {
  auto s = std::make_shared<Context::State>();
  s->cancellable = false;
  return s;
}

}  // namespace

Context Context::background() {
  static const std::shared_ptr<State> root = makeBackground();
  return Context(root);
}

Context::Context() : Context(background()) {}

ContextWithCancel Context::withCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  child->deadline = parent.deadline();
  std::weak_ptr<State> weak = child;
  // Register before publishing the child: a parent that is already done
  // cancels the child at once, with the parent's reason.
  auto parentState = parent.state_;
  child->parent = parentState;
  // The parent runs this while cancelling, after it stored its reason; a raw
  // pointer avoids a reference cycle through the parent's callback table.
  State* parentRaw = parentState.get();
  std::uint64_t registration = parentState->add([weak, parentRaw] {
    if (auto c = weak.lock()) c->cancel(parentRaw->err.value_or(ErrCanceled));
  });
  if (registration == 0) {
    // Ran at once on this thread, or the parent can never be done.
    child->parent.reset();
  } else {
    // The parent may be cancelling the child on another thread right now;
    // the registration is stored under the child's lock, and not at all once
    // the child is done (the parent has taken its callbacks out already).
    std::lock_guard lock(child->mu);
    if (!child->err) child->parentRegistration = registration;
  }
  Context ctx(child);
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(ErrCanceled);
  };
  return {std::move(ctx), std::move(cancel)};
}

ContextWithCancel Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  auto parentDeadline = parent.deadline();
  if (parentDeadline && *parentDeadline <= deadline) return withCancel(parent);
  auto result = withCancel(parent);
  result.ctx.state_->deadline = deadline;
  if (Clock::now() >= deadline) {
    result.ctx.state_->cancel(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::instance().schedule(deadline, result.ctx.state_);
  }
  return result;
}

ContextWithCancel Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Err> Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return state_->deadline;
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->err.has_value(); });
}

Context::Callback Context::onCancel(std::function<void()> fn) const {
  Callback cb;
  std::uint64_t id = state_->add(std::move(fn));
  if (id != 0) {
    cb.state_ = state_;
    cb.id_ = id;
  }
  return cb;
}

Context::Callback::Callback(Callback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Callback& Context::Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Callback::reset() {
  if (state_ && id_ != 0) state_->remove(id_, true);
  state_.reset();
  id_ = 0;
}

}  // namespace quorvel
