// Relay token renewal: the controller's schedule and its attempts.
#include "relayclient/reauth.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace quorvel::relayclient {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::int64_t unixSeconds(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Duration tokenRefreshDelay(SystemClock::time_point now, std::int64_t expiresAtUnix, Duration skew) {
  // The expiry comes from the server: keep it within what the clock can
  // represent (a far-off expiry then simply means no renewal for decades).
  constexpr std::int64_t latestExpiry = 4'000'000'000;  // the year 2096
  expiresAtUnix = std::clamp<std::int64_t>(expiresAtUnix, 0, latestExpiry);
  const auto renewAt = SystemClock::time_point(std::chrono::seconds(expiresAtUnix)) -
                       std::chrono::duration_cast<SystemClock::duration>(skew);
  const auto d = renewAt - now;
  if (d <= SystemClock::duration::zero()) return Duration::zero();
  return std::chrono::duration_cast<Duration>(d);
}

Task<Status> sleepUnlessStopped(const StopReason& stop, Duration d) {
  if (d <= Duration::zero()) co_return Status{};
  if (stop.stopped()) co_return fail(stop.why().value_or(ErrCanceled));
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(d);
  // Only the task's cancellation cuts the sleep short.
  auto [ec] = co_await timer.async_wait(nothrow);
  if (ec) co_return fail(stop.why().value_or(ErrCanceled));
  co_return Status{};
}

// ---- controller ----------------------------------------------------------------

reauthController::reauthController(Session::Impl* session, asio::any_io_executor ex, TokenProvider provider,
                                   Duration skew, EmitFunc emit)
    : session(session),
      provider(std::move(provider)),
      skew(skew > Duration::zero() ? skew : Duration(DefaultTokenRefreshSkew)),
      emit(std::move(emit)),
      mu_(ex),
      wake_(ex) {}

void reauthController::updateExpires(std::int64_t expiresAtUnix) {
  if (expiresAtUnix <= 0) return;
  resetRetries();
  queueExpires(expiresAtUnix);
}

void reauthController::queueExpires(std::int64_t expiresAtUnix) {
  // Only the serving session's own thread puts values, so this never waits.
  expiresCh_ = expiresAtUnix;
  wake_.cancel();
}

Duration reauthController::nextRetryDelay() {
  const auto& list = retryBackoff.empty() ? defaultReauthRetryBackoff : retryBackoff;
  const Duration d = retryAttempt_ < list.size() ? list[retryAttempt_] : list.back();
  ++retryAttempt_;
  return d;
}

Duration reauthController::scheduleRetry(SystemClock::time_point now) {
  const Duration d = nextRetryDelay();
  queueExpires(unixSeconds(now + std::chrono::duration_cast<SystemClock::duration>(d + skew)));
  return d;
}

Duration reauthController::nextAttemptDelayLocked(Clock::time_point now) const {
  if (minAttemptInterval <= Duration::zero() || !lastAttemptAt_) return Duration::zero();
  return *lastAttemptAt_ + minAttemptInterval - now;
}

Task<Status> reauthController::waitForAttemptSlotLocked(const StopReason& stop, WriteLock::Guard& held) {
  for (;;) {
    const Duration d = nextAttemptDelayLocked(Clock::now());
    if (d <= Duration::zero()) break;
    held.reset();
    auto slept = co_await sleepUnlessStopped(stop, d);
    held = co_await mu_.lock();
    if (!slept) co_return fail(slept.error());
  }
  // The slot is used up even if the attempt then fails.
  lastAttemptAt_ = Clock::now();
  co_return Status{};
}

Task<Status> reauthController::request(const StopReason& stop, const Context& providerCtx) {
  // Held on every way out of the attempt until its guard goes away.
  auto held = co_await mu_.lock();
  if (auto slot = co_await waitForAttemptSlotLocked(stop, held); !slot) co_return fail(slot.error());
  if (!provider || !session) co_return fail(ErrReauthTokenUnavailable);
  auto token = co_await session->callTokenProvider(provider, providerCtx, stop);
  if (!token) {
    co_return fail(
        Err::WithCause(ErrReauthTokenUnavailable.text() + ": " + token.error().text(), ErrReauthTokenUnavailable));
  }
  if (token->empty())
    co_return fail(Err::WithCause(ErrReauthTokenUnavailable.text() + ": empty token", ErrReauthTokenUnavailable));
  ++seq_;
  const std::string requestID = "auth-refresh-" + std::to_string(seq_);
  const std::string& fresh = *token;
  co_return co_await session->sendAuth(requestID, fresh);
}

void reauthController::start(RelaySink& sink, Context providerCtx) {
  sink.spawn(run(shared_from_this(), &sink.stopReason(), std::move(providerCtx)));
}

Task<void> reauthController::run(std::shared_ptr<reauthController> self, const StopReason* stop, Context providerCtx) {
  reauthController* c = self.get();
  // Its waits end when the task is cancelled; the stop reason is set by
  // then and says that the task ends.
  std::int64_t expiry = 0;
  bool fired = false;  // the timer for `expiry` has already run
  for (;;) {
    if (stop->stopped() || co_await base::taskCancelled()) co_return;
    if (auto v = c->takeExpires()) {
      expiry = *v;
      fired = false;
      continue;
    }
    if (expiry <= 0 || fired) {
      c->wake_.expires_at(Clock::time_point::max());
      auto [ec] = co_await c->wake_.async_wait(nothrow);
      (void)ec;
      continue;
    }
    c->wake_.expires_after(tokenRefreshDelay(SystemClock::now(), expiry, c->skew));
    auto [ec] = co_await c->wake_.async_wait(nothrow);
    if (stop->stopped()) co_return;
    // A new expiry or a cancelled wait: start over with the mailbox.
    if (ec || c->pendingExpires()) continue;

    fired = true;
    if (c->emit) c->emit({.Type = RelayEventType::ReauthStarted});
    auto attempt = co_await c->request(*stop, providerCtx);
    if (!attempt) {
      if (stop->stopped()) co_return;
      if (c->emit) c->emit({.Type = RelayEventType::TCPError, .Error = "reauth_token_failed"});
      const Duration d = c->nextRetryDelay();
      expiry = unixSeconds(SystemClock::now() + std::chrono::duration_cast<SystemClock::duration>(d + c->skew));
      fired = false;
    }
    // After a sent "auth" the next expiry comes with the server's "auth_ok".
  }
}

}  // namespace quorvel::relayclient
