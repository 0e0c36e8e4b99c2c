// The locks of App's state. App's screen state is held by three parts, each
// under its own lock: the façade (log, remembered slot settings, shutdown
// flag), the slot runner (the slots, their runs and recovery) and the account
// session (the account, its subscription and client). Work that reads or
// changes more than one part takes all three, always in that order, through
// AppLock; a part that only looks at its own fields takes its own lock alone
// and then takes no other.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace quorvel::app {

// A plain mutex that also knows which thread holds it, so code that must
// never run under App's locks (sending the state event) can be checked.
class AppMutex {
 public:
  void lock() {
    m_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }
  bool heldByCurrentThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::mutex m_;
  std::atomic<std::thread::id> owner_{};
};

// The three locks of the state, in the order they are taken.
struct StateLocks {
  AppMutex* screen = nullptr;   // App: log, remembered slot settings, `closed`
  AppMutex* slots = nullptr;    // SlotRunner
  AppMutex* account = nullptr;  // AccountSession
  // Whether the calling thread holds any of them.
  bool heldByCurrentThread() const {
    return screen->heldByCurrentThread() || slots->heldByCurrentThread() || account->heldByCurrentThread();
  }
};

// Holds all three locks of the state (taken on construction), like a
// unique_lock: it may be released and taken again.
class AppLock {
 public:
  explicit AppLock(const StateLocks& locks) : locks_(locks) { lock(); }
  ~AppLock() {
    if (owns_) unlock();
  }
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;
  void lock() {
    locks_.screen->lock();
    locks_.slots->lock();
    locks_.account->lock();
    owns_ = true;
  }
  void unlock() {
    owns_ = false;
    locks_.account->unlock();
    locks_.slots->unlock();
    locks_.screen->unlock();
  }
  bool owns_lock() const { return owns_; }

 private:
  StateLocks locks_;
  bool owns_ = false;
};

}  // namespace quorvel::app
