// The one writer of a relay client's WebSocket, and the order in which the
// waiting writes get it. Control messages, pings and UDP datagrams are small
// and urgent; TCP stream frames take turns behind them. Each stream has at
// most one frame waiting (its reader awaits the write before it reads on),
// so the stream lane is a round robin by stream with one frame a turn: one
// stream's backlog never delays another stream's next frame by more than one
// frame, and a datagram waits for at most the frame being written.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>

namespace quorvel::server {

enum class Lane { Urgent, Stream };

// Serialises the writes to the client: one writer at a time; on release the
// urgent lane goes first, each lane in arrival order. Used on one strand.
class WriteLock {
 public:
  explicit WriteLock(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  boost::asio::awaitable<void> lock(Lane lane) {
    if (!held_) {
      held_ = true;
      co_return;
    }
    auto waiter = std::make_shared<boost::asio::steady_timer>(ex_, boost::asio::steady_timer::time_point::max());
    (lane == Lane::Urgent ? urgent_ : streams_).push_back(waiter);
    co_await waiter->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Handed over by unlock(): held_ stayed true.
  }

  void unlock() {
    auto& next = !urgent_.empty() ? urgent_ : streams_;
    if (next.empty()) {
      held_ = false;
      return;
    }
    auto waiter = std::move(next.front());
    next.pop_front();
    waiter->cancel();
  }

 private:
  boost::asio::any_io_executor ex_;
  bool held_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> urgent_;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> streams_;
};

// Holds the lock from its taking to the end of the scope.
class LockGuard {
 public:
  explicit LockGuard(WriteLock& l) : l_(&l) {}
  ~LockGuard() { l_->unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  WriteLock* l_;
};

}  // namespace quorvel::server
