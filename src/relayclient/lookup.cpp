// Name lookups on helper threads that the waiter can leave.
#include "relayclient/lookup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/task_group.h"

namespace quorvel::relayclient {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// The helper threads of every lookup in the process. A thread is added while
// more lookups wait than threads are idle, up to a small bound (a name
// server that never answers holds one thread per lookup until the system
// resolver gives up); beyond it lookups queue, and their waiters still leave
// on time. A thread that finds no work for kIdleLifetime ends, so the pool
// empties itself once the sessions stop looking names up.
//
// The threads are detached and the pool is never destroyed: a thread still
// inside getaddrinfo when the process exits must not hold the exit up (a
// join would wait for the resolver's own time-outs), and a thread that
// returns from it late must still find the pool's lock. Nothing a job touches
// after its lookup belongs to a waiter that has left (see PendingLookup).
class LookupPool {
 public:
  static LookupPool& instance() {
    static LookupPool* pool = new LookupPool;
    return *pool;
  }

  void submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

 private:
  LookupPool() = default;
  ~LookupPool() = delete;

  static constexpr std::size_t kMaxThreads = 16;
  static constexpr std::chrono::seconds kIdleLifetime{30};

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        continue;
      }
      ++idle_;
      const bool woken = cv_.wait_for(lock, kIdleLifetime, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

using Answer = Result<std::vector<std::string>>;

// Shared by a waiter and its helper job.
struct PendingLookup {
  std::mutex mu;
  // Where the answer is delivered; cleared when the waiter leaves, so a late
  // answer is dropped instead of being posted to an executor that may be gone.
  std::optional<asio::any_io_executor> ex;
  // The rest is used on the waiter's thread only.
  asio::steady_timer* wake = nullptr;
  std::optional<Answer> answer;
};

}  // namespace

Task<Result<std::vector<asio::ip::address>>> lookupHost(const NameLookup& lookup, const std::string& host,
                                                        const StopCheck& stopped,
                                                        std::optional<Clock::time_point> deadline) {
  {
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<asio::ip::address>{literal};
  }
  if (auto err = stopped()) co_return fail(*err);

  auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingLookup>();
  pending->ex = ex;
  asio::steady_timer wake(ex);
  wake.expires_at(deadline.value_or(Clock::time_point::max()));
  pending->wake = &wake;
  // On every way out (also when the coroutine is destroyed while waiting).
  struct Leave {
    std::shared_ptr<PendingLookup> p;
    ~Leave() {
      std::lock_guard lock(p->mu);
      p->ex.reset();
      p->wake = nullptr;
    }
  } leave{pending};

  NameLookup fn = lookup ? lookup : NameLookup(systemLookup);
  LookupPool::instance().submit([pending, fn = std::move(fn), host] {
    Answer answer = fn(host);
    std::lock_guard lock(pending->mu);
    if (!pending->ex) return;
    asio::post(*pending->ex, [pending, answer = std::move(answer)]() mutable {
      if (!pending->wake) return;
      pending->answer = std::move(answer);
      pending->wake->cancel();
    });
  });

  // The wait ends with the answer, at the deadline, or when the session's
  // task is cancelled (the session stops its tasks when it stops).
  for (;;) {
    auto [ec] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (pending->answer) break;
    if (auto err = stopped()) co_return fail(*err);
    if (co_await base::taskCancelled()) co_return fail(ErrCanceled);
    if (!ec || (deadline && Clock::now() >= *deadline)) co_return fail(ErrIOTimeout);
  }

  auto& answer = *pending->answer;
  if (!answer) co_return fail(answer.error());
  std::vector<asio::ip::address> out;
  for (const auto& text : *answer) {
    error_code ec;
    auto a = asio::ip::make_address(text, ec);
    if (!ec) out.push_back(a);
  }
  if (out.empty()) co_return fail(error_code(asio::error::host_not_found).message());
  co_return out;
}

}  // namespace quorvel::relayclient
