// Relay token renewal: the controller's schedule, its attempts, and the
// token provider run off the session's thread.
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

// The result of one provider call, handed from the helper thread to the
// session's thread. Only the session's thread reads or writes its fields.
struct ProviderCall {
  std::optional<Result<std::string>> result;
  asio::steady_timer* waiter = nullptr;
};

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

Task<Status> sleepContext(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) co_return Status{};
  if (ctx.done()) co_return fail(ctx.err().value_or(ErrCanceled));
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(d);
  // Only the task's cancellation cuts the sleep short.
  auto [ec] = co_await timer.async_wait(nothrow);
  if (ec) co_return fail(ctx.err().value_or(ErrCanceled));
  co_return Status{};
}

// ---- token provider ------------------------------------------------------------

void Session::Impl::joinFinishedHelpers() {
  for (auto it = helpers_.begin(); it != helpers_.end();) {
    if (it->finished->load()) {
      it->thread.join();  // the thread has handed its result over and is ending
      it = helpers_.erase(it);
    } else {
      ++it;
    }
  }
}

Task<Result<std::string>> Session::Impl::callTokenProvider(const TokenProvider& provider, const Context& ctx) {
  joinFinishedHelpers();
  auto ex = executor();
  auto call = std::make_shared<ProviderCall>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer waiter(ex);
  waiter.expires_at(Clock::time_point::max());
  call->waiter = &waiter;

  std::thread helper([provider, ctx, call, ex, finished]() mutable {
    Result<std::string> r = fail("token provider failed");
    try {
      r = provider(ctx);
    } catch (const std::exception& e) {
      r = fail(std::string("token provider failed: ") + e.what());
    } catch (...) {
    }
    asio::post(ex, [call = std::move(call), r = std::move(r)]() mutable {
      call->result = std::move(r);
      if (call->waiter) call->waiter->cancel();
    });
    finished->store(true);
  });
  helpers_.push_back({std::move(helper), finished});

  // The wait ends with the answer or when the task is cancelled (the
  // session stops once the serving context is done); a late answer is
  // dropped, and the helper is joined when the session ends.
  while (!call->result) {
    auto [ec] = co_await waiter.async_wait(nothrow);
    (void)ec;
    if (call->result) break;
    if (co_await base::taskCancelled()) break;
  }
  call->waiter = nullptr;
  if (call->result) co_return std::move(*call->result);
  co_return fail(ctx.err().value_or(ErrCanceled));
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

Task<Status> reauthController::waitForAttemptSlotLocked(const Context& ctx, WriteLock::Guard& held) {
  for (;;) {
    const Duration d = nextAttemptDelayLocked(Clock::now());
    if (d <= Duration::zero()) break;
    held.reset();
    auto slept = co_await sleepContext(ctx, d);
    held = co_await mu_.lock();
    if (!slept) co_return fail(slept.error());
  }
  // The slot is used up even if the attempt then fails.
  lastAttemptAt_ = Clock::now();
  co_return Status{};
}

Task<Status> reauthController::request(const Context& ctx) {
  // Held on every way out of the attempt until its guard goes away.
  auto held = co_await mu_.lock();
  if (auto slot = co_await waitForAttemptSlotLocked(ctx, held); !slot) co_return fail(slot.error());
  if (!provider || !session) co_return fail(ErrReauthTokenUnavailable);
  auto token = co_await session->callTokenProvider(provider, ctx);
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

void reauthController::start(base::TaskGroup& tasks, const Context& ctx) {
  tasks.spawn(run(shared_from_this(), ctx));
}

Task<void> reauthController::run(std::shared_ptr<reauthController> self, Context ctx) {
  reauthController* c = self.get();
  // Its waits end when the task is cancelled; the serving context is done
  // by then and says that the task ends.
  std::int64_t expiry = 0;
  bool fired = false;  // the timer for `expiry` has already run
  for (;;) {
    if (ctx.done() || co_await base::taskCancelled()) co_return;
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
    if (ctx.done()) co_return;
    // A new expiry or a cancelled wait: start over with the mailbox.
    if (ec || c->pendingExpires()) continue;

    fired = true;
    if (c->emit) c->emit({.Type = RelayEventType::ReauthStarted});
    auto attempt = co_await c->request(ctx);
    if (!attempt) {
      if (ctx.done()) co_return;
      if (c->emit) c->emit({.Type = RelayEventType::TCPError, .Error = "reauth_token_failed"});
      const Duration d = c->nextRetryDelay();
      expiry = unixSeconds(SystemClock::now() + std::chrono::duration_cast<SystemClock::duration>(d + c->skew));
      fired = false;
    }
    // After a sent "auth" the next expiry comes with the server's "auth_ok".
  }
}

}  // namespace quorvel::relayclient
