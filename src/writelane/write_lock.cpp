#include "writelane/write_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

namespace asio = boost::asio;

// Every user runs on one thread, so a flag and two queues suffice: a waiter
// sleeps on its own timer until unlock() hands the lock over.
struct WriteLock::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

WriteLock::WriteLock(asio::any_io_executor ex) : ex_(std::move(ex)) {}
WriteLock::~WriteLock() = default;

asio::awaitable<WriteLock::Guard> WriteLock::lock() { return acquire(Place::Stream); }
asio::awaitable<WriteLock::Guard> WriteLock::lockUrgent() { return acquire(Place::Urgent); }
asio::awaitable<WriteLock::Guard> WriteLock::lockAhead() { return acquire(Place::Ahead); }

asio::awaitable<WriteLock::Guard> WriteLock::acquire(Place place) {
  if (!held_) {
    held_ = true;
    co_return Guard(this);
  }
  auto w = std::make_shared<Waiter>(ex_);
  switch (place) {
    case Place::Ahead:
      urgent_.push_front(w);
      break;
    case Place::Urgent:
      urgent_.push_back(w);
      break;
    case Place::Stream:
      streams_.push_back(w);
      break;
  }
  // Only a hand-over counts; any other end of the wait waits again.
  while (!w->granted) {
    auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return Guard(this);
}

void WriteLock::unlock() {
  auto& next = !urgent_.empty() ? urgent_ : streams_;
  if (next.empty()) {
    held_ = false;
    return;
  }
  // Handed over: the lock stays held, now by the first waiter.
  auto w = std::move(next.front());
  next.pop_front();
  w->granted = true;
  w->timer.cancel();
}

}  // namespace quorvel
