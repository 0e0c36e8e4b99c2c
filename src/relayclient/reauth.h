// Renewal of the relay token of a running session (internal): a controller
// that sends a fresh "auth" shortly before the token expires, retries with
// growing delays, and runs immediate attempts for the serving loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/task_group.h"
#include "relayclient/relay_sink.h"
#include "relayclient/session_impl.h"
#include "relayclient/types.h"

namespace quorvel::relayclient {

inline constexpr std::chrono::seconds defaultMinAttemptInterval{5};
// Delays after the first, second and every further failed attempt.
inline const std::vector<Duration> defaultReauthRetryBackoff = {std::chrono::seconds(10), std::chrono::seconds(30),
                                                                std::chrono::seconds(60)};

// The time until a token expiring at `expiresAtUnix` should be renewed:
// expiry minus skew minus now, never negative.
Duration tokenRefreshDelay(std::chrono::system_clock::time_point now, std::int64_t expiresAtUnix, Duration skew);

// Sleeps for `d` (nothing for zero or less). Fails with the stop's error
// (ErrCanceled when it has none) when the session is stopping at the start
// or the task is cancelled during the sleep. Runs on the session's thread.
Task<Status> sleepUnlessStopped(const StopReason& stop, Duration d);

class reauthController : public std::enable_shared_from_this<reauthController> {
 public:
  // `session` may be null only where no attempt is ever made (unit tests of
  // the schedule). A skew of zero or less means 10 minutes.
  reauthController(Session::Impl* session, boost::asio::any_io_executor ex, TokenProvider provider, Duration skew,
                   EmitFunc emit);

  Session::Impl* const session;
  const TokenProvider provider;
  const Duration skew;
  const EmitFunc emit;
  Duration minAttemptInterval = defaultMinAttemptInterval;
  std::vector<Duration> retryBackoff = defaultReauthRetryBackoff;

  // A new known expiry (Unix seconds): resets the retry sequence and
  // schedules for it. Values of 0 or less are ignored.
  void updateExpires(std::int64_t expiresAtUnix);
  // Puts an expiry into the one-value mailbox, replacing one not yet taken.
  void queueExpires(std::int64_t expiresAtUnix);
  // Schedules the next attempt after the next backoff delay; returns it.
  Duration scheduleRetry(std::chrono::system_clock::time_point now);
  // One attempt: waits for the attempt slot, asks the provider for a token
  // (giving it `providerCtx`) and sends "auth" with it.
  Task<Status> request(const StopReason& stop, const Context& providerCtx);

  Duration nextRetryDelay();
  void resetRetries() { retryAttempt_ = 0; }

  // Starts the controller's task through `sink`; it ends when the session's
  // tasks are cancelled (with the sink's stop reason set by then).
  void start(RelaySink& sink, Context providerCtx);

  // Inspection for tests.
  std::optional<std::int64_t> pendingExpires() const { return expiresCh_; }
  std::int64_t seq() const { return seq_; }

 private:
  static Task<void> run(std::shared_ptr<reauthController> self, const StopReason* stop, Context providerCtx);
  std::optional<std::int64_t> takeExpires() { return std::exchange(expiresCh_, std::nullopt); }
  Duration nextAttemptDelayLocked(std::chrono::steady_clock::time_point now) const;
  // Releases `held` while it sleeps and takes the lock again before it
  // returns, on every way out.
  Task<Status> waitForAttemptSlotLocked(const StopReason& stop, WriteLock::Guard& held);

  // One attempt at a time: the task and the serving loop both run attempts.
  // Both run on the session's thread, so this only orders the suspended
  // attempts; it is released while waiting for the attempt slot and held
  // while the provider runs and "auth" is written (before the write lock).
  WriteLock mu_;
  std::int64_t seq_ = 0;  // renewal "auth" messages sent
  std::optional<std::chrono::steady_clock::time_point> lastAttemptAt_;
  std::size_t retryAttempt_ = 0;
  std::optional<std::int64_t> expiresCh_;
  // The task waits on this timer; a new mailbox value cancels the wait.
  boost::asio::steady_timer wake_;
};

}  // namespace quorvel::relayclient
