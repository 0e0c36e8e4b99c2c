// The one writer of a relay WebSocket, and the order in which waiting writes
// get it; the client and the server schedule their connection the same way.
//
// Control messages and UDP datagrams are small and urgent; TCP stream frames
// take turns behind them. Each stream has at most one frame waiting (its
// reader awaits the write before it reads on), so the stream lane is a round
// robin by stream with one frame a turn: one stream's backlog never delays
// another stream's next frame by more than one frame, and a datagram waits
// for at most the frame being written.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <utility>

namespace quorvel {

// Serialises writes: one writer at a time. Every user runs on one thread (or
// strand). Taking a free lock does not suspend; on release the waiters are
// woken in lane order. The lock is held by the Guard that a lock call returns
// and released when that guard goes away, so no way out of a write can leave
// it held.
class WriteLock {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        reset();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { reset(); }
    // Releases the lock now (nothing when already released).
    void reset() {
      if (auto* l = std::exchange(lock_, nullptr)) l->unlock();
    }

   private:
    friend class WriteLock;
    explicit Guard(WriteLock* l) : lock_(l) {}
    WriteLock* lock_ = nullptr;
  };

  explicit WriteLock(boost::asio::any_io_executor ex);
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // Waits behind the holder and every earlier waiter (a TCP stream frame:
  // each stream has at most one waiting, so streams take turns a frame each).
  boost::asio::awaitable<Guard> lock();
  // Waits behind the holder and the earlier urgent waiters only: control
  // messages and UDP datagrams go before queued stream frames.
  boost::asio::awaitable<Guard> lockUrgent();
  // Waits behind the holder only: for a short frame that must not queue
  // behind messages (the answer to a ping).
  boost::asio::awaitable<Guard> lockAhead();

 private:
  struct Waiter;
  enum class Place { Ahead, Urgent, Stream };
  boost::asio::awaitable<Guard> acquire(Place place);
  void unlock();
  boost::asio::any_io_executor ex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> urgent_;
  std::deque<std::shared_ptr<Waiter>> streams_;
};

}  // namespace quorvel
