// Relay token renewal: the schedule as units, and renewals of a served
// session against the fake relay server with short attempt spacing.
#include "relayclient/reauth.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>

#include "harness.h"

namespace quorvel::relayclient {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::ServedSession;
using testsupport::FakeRelayServer;
using SystemClock = std::chrono::system_clock;
using Clock = std::chrono::steady_clock;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now().time_since_epoch()).count();
}

TEST(TokenRefreshDelayTest, Table) {
  const auto now = SystemClock::time_point(std::chrono::seconds(1'000'000));
  struct Case {
    std::string name;
    SystemClock::time_point now;
    std::int64_t expires;
    Duration skew;
    Duration want;
  };
  std::vector<Case> cases = {
      {"30 minutes ahead, 10 minutes skew", now, 1'000'000 + 1800, 10min, 20min},
      {"less than the skew ahead", now, 1'000'000 + 300, 10min, 0s},
      {"exactly the skew ahead", now, 1'000'000 + 600, 10min, 0s},
      {"in the past", now, 999'000, 10min, 0s},
      {"sub-second now", now + 250ms, 1'000'000 + 2, 1s, 750ms},
      {"absurdly far ahead is still a valid delay", now, INT64_MAX, 0s,
       std::chrono::seconds(4'000'000'000 - 1'000'000)},
      {"absurdly far behind", now, INT64_MIN, 10min, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenRefreshDelay(c.now, c.expires, c.skew), c.want) << c.name;
  }
}

TEST(ReauthControllerTest, BackoffSequenceMailboxAndResets) {
  boost::asio::io_context ioc;
  auto c = std::make_shared<reauthController>(nullptr, ioc.get_executor(), nullptr, Duration::zero(), nullptr);
  EXPECT_EQ(c->skew, std::chrono::minutes(10));
  EXPECT_EQ(c->minAttemptInterval, 5s);

  std::vector<Duration> got;
  for (int i = 0; i < 5; ++i) got.push_back(c->nextRetryDelay());
  EXPECT_EQ(got, (std::vector<Duration>{10s, 30s, 60s, 60s, 60s}));

  // Expiry 0 is no news: nothing is queued and the sequence goes on.
  c->updateExpires(0);
  EXPECT_FALSE(c->pendingExpires());
  EXPECT_EQ(c->nextRetryDelay(), 60s);

  // A new expiry (start or "auth_ok") resets the sequence; the mailbox keeps
  // only the latest value.
  c->updateExpires(1000);
  c->updateExpires(2000);
  EXPECT_EQ(c->pendingExpires(), 2000);
  EXPECT_EQ(c->nextRetryDelay(), 10s);

  // A retry after a failed attempt of the serving loop: the next delay, as
  // an expiry that puts the attempt that far from now.
  const auto now = SystemClock::time_point(std::chrono::seconds(5000)) + 400ms;
  EXPECT_EQ(c->scheduleRetry(now), 30s);
  EXPECT_EQ(c->pendingExpires(), 5000 + 30 + 600);

  auto custom = std::make_shared<reauthController>(nullptr, ioc.get_executor(), nullptr, 1s, nullptr);
  custom->retryBackoff = {};
  EXPECT_EQ(custom->nextRetryDelay(), 10s) << "an empty list means the default one";
  custom->retryBackoff = {1ms, 2ms};
  custom->resetRetries();
  EXPECT_EQ(custom->nextRetryDelay(), 1ms);
  EXPECT_EQ(custom->nextRetryDelay(), 2ms);
  EXPECT_EQ(custom->nextRetryDelay(), 2ms);
}

// A token provider that follows a script of answers (then repeats the last)
// and logs each call as a "control" event with the reason "provider_called",
// so tests can order calls among the session's events.
class ScriptedProvider {
 public:
  explicit ScriptedProvider(std::vector<Result<std::string>> script) : script_(std::move(script)) {}
  void logTo(EventLog* log) {
    std::lock_guard lock(mu_);
    log_ = log;
  }
  TokenProvider provider() {
    return [this](const Context&) -> Result<std::string> {
      std::lock_guard lock(mu_);
      calls_.push_back(Clock::now());
      wallCalls_.push_back(SystemClock::now());
      if (log_) log_->add({.Type = RelayEventType::Control, .Reason = "provider_called"});
      return script_[std::min(calls_.size() - 1, script_.size() - 1)];
    };
  }
  std::vector<Clock::time_point> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<SystemClock::time_point> wallCalls() {
    std::lock_guard lock(mu_);
    return wallCalls_;
  }

 private:
  std::mutex mu_;
  EventLog* log_ = nullptr;
  std::vector<Result<std::string>> script_;
  std::vector<Clock::time_point> calls_;
  std::vector<SystemClock::time_point> wallCalls_;
};

class ReauthTest : public ::testing::Test {
 protected:
  // A session served with a provider and short timings.
  std::unique_ptr<ServedSession> serve(ScriptedProvider& p, std::int64_t expiresAt, Duration minInterval,
                                       std::vector<Duration> backoff = {}) {
    ServedSession::Options o;
    o.relay.Provider = p.provider();
    o.relay.AuthExpiresAt = expiresAt;
    o.relay.TokenRefreshSkew = 1s;
    o.seams.ReauthMinAttemptInterval = minInterval;
    o.seams.ReauthRetryBackoff = std::move(backoff);
    return std::make_unique<ServedSession>(server, o);
  }
  // The next message must be a renewal "auth"; returns request id and token.
  static std::pair<std::string, std::string> expectAuth(ServedSession& s) {
    auto auth = s.conn->expectControl("auth");
    if (!auth) {
      ADD_FAILURE() << auth.error().text();
      return {};
    }
    auto payload = protocol::DecodePayload<protocol::AuthPayload>(auth->Payload);
    if (!payload) {
      ADD_FAILURE() << payload.error().text();
      return {auth->RequestID, ""};
    }
    return {auth->RequestID, payload->Token};
  }
  static std::vector<std::string> types(const std::vector<TCPRelayEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      if (e.Type == RelayEventType::Control) {
        out.push_back(e.Reason == "provider_called" ? e.Reason : "control:" + e.Reason);
      } else {
        out.push_back(std::string(to_string(e.Type)));
      }
    }
    return out;
  }
  FakeRelayServer server;
};

TEST_F(ReauthTest, PastExpiryRenewsAtOnceAndRenewalsAreNumbered) {
  ScriptedProvider p({std::string("fresh-1"), std::string("fresh-2")});
  auto s = serve(p, unixNow() - 10, 200ms);
  ASSERT_TRUE(s->start()) << s->failure;
  EXPECT_EQ(expectAuth(*s), (std::pair<std::string, std::string>{"auth-refresh-1", "fresh-1"}));

  // An "auth_ok" with an expiry that is already due: the next attempt waits
  // for its slot, then goes out with the next number.
  s->conn->sendControl("auth_ok", "auth-refresh-1", protocol::AuthOKPayload{.ExpiresAt = unixNow() - 5});
  EXPECT_EQ(expectAuth(*s), (std::pair<std::string, std::string>{"auth-refresh-2", "fresh-2"}));
  EXPECT_EQ(p.calls().size(), 2u);

  // An expiry far ahead: nothing more for now.
  s->conn->sendControl("auth_ok", "auth-refresh-2", protocol::AuthOKPayload{.ExpiresAt = unixNow() + 3600});
  ASSERT_TRUE(s->events.waitForType(RelayEventType::Reauthenticated, 2));
  EXPECT_FALSE(s->conn->next(300ms));
  EXPECT_EQ(types(s->events.snapshot()),
            (std::vector<std::string>{"reauth_started", "reauthenticated", "reauth_started", "reauthenticated"}));
}

TEST_F(ReauthTest, RenewalWaitsForExpiryMinusSkew) {
  ScriptedProvider p({std::string("fresh")});
  const std::int64_t expires = unixNow() + 2;
  auto s = serve(p, expires, 50ms);
  ASSERT_TRUE(s->start()) << s->failure;
  EXPECT_EQ(expectAuth(*s).first, "auth-refresh-1");
  // Not before expiry minus the 1-second skew.
  auto wall = p.wallCalls();
  ASSERT_EQ(wall.size(), 1u);
  EXPECT_GE(wall[0], SystemClock::time_point(std::chrono::seconds(expires - 1)));
}

TEST_F(ReauthTest, UnknownExpiryNeverRenewsByItself) {
  ScriptedProvider p({std::string("fresh")});
  auto s = serve(p, 0, 50ms);
  ASSERT_TRUE(s->start()) << s->failure;
  EXPECT_FALSE(s->conn->next(500ms));
  EXPECT_TRUE(p.calls().empty());
}

TEST_F(ReauthTest, FailedProviderCallsAreRetriedAndUseNoNumber) {
  ScriptedProvider p({fail("account service down"), Result<std::string>(""), std::string("fresh")});
  auto s = serve(p, unixNow() - 10, 50ms, {100ms});
  ASSERT_TRUE(s->start()) << s->failure;
  EXPECT_EQ(expectAuth(*s), (std::pair<std::string, std::string>{"auth-refresh-1", "fresh"}));
  EXPECT_EQ(p.calls().size(), 3u);
  EXPECT_EQ(types(s->events.snapshot()),
            (std::vector<std::string>{"reauth_started", "tcp_error", "reauth_started", "tcp_error", "reauth_started"}));
  EXPECT_EQ(s->events.snapshot()[1].Error, "reauth_token_failed");
  EXPECT_FALSE(s->result(0ms));
}

TEST_F(ReauthTest, ReauthRequiredWaitsForTheAttemptSlotAndHoldsTheLoop) {
  ScriptedProvider p({std::string("fresh-1"), std::string("fresh-2")});
  auto s = serve(p, unixNow() - 10, 500ms);
  p.logTo(&s->events);
  ASSERT_TRUE(s->start()) << s->failure;
  EXPECT_EQ(expectAuth(*s).first, "auth-refresh-1");
  s->conn->sendControl("reauth_required", "", protocol::ReauthRequiredPayload{.AccountID = "acc", .ExpiresAt = 1});
  s->conn->sendControl("heartbeat");
  EXPECT_EQ(expectAuth(*s), (std::pair<std::string, std::string>{"auth-refresh-2", "fresh-2"}));
  ASSERT_TRUE(s->events.waitFor([](const std::vector<TCPRelayEvent>& evs) {
    return !evs.empty() && evs.back().Type == RelayEventType::Control && evs.back().Reason == "heartbeat";
  }));
  EXPECT_EQ(p.calls().size(), 2u);
  // The heartbeat is read only after the attempt.
  EXPECT_EQ(types(s->events.snapshot()),
            (std::vector<std::string>{"reauth_started", "provider_called", "control:reauth_required", "reauth_started",
                                      "provider_called", "control:heartbeat"}));
}

TEST_F(ReauthTest, CancellingDuringTheSlotWaitEndsTheAttemptAtOnce) {
  ScriptedProvider p({std::string("fresh")});
  auto s = serve(p, unixNow() - 10, std::chrono::hours(1));
  ASSERT_TRUE(s->start()) << s->failure;
  EXPECT_EQ(expectAuth(*s).first, "auth-refresh-1");
  s->conn->sendControl("reauth_required", "", protocol::ReauthRequiredPayload{.ExpiresAt = 1});
  s->conn->sendControl("heartbeat");
  ASSERT_TRUE(s->events.waitForType(RelayEventType::ReauthStarted, 2));
  // The attempt waits for its slot an hour away, and the loop with it.
  EXPECT_FALSE(s->events.waitForType(RelayEventType::Control, 2, 200ms));
  s->cancel();
  auto r = s->result();
  ASSERT_TRUE(r) << "the attempt kept waiting for its slot";
  ASSERT_FALSE(*r);
  EXPECT_TRUE(is(r->error(), ErrCanceled)) << r->error().text();
  EXPECT_EQ(p.calls().size(), 1u);
  EXPECT_EQ(s->events.count(RelayEventType::Control), 1u) << "the heartbeat was never read";
}

TEST_F(ReauthTest, ReauthRequiredWithoutATokenKeepsServingAndRetriesLater) {
  ScriptedProvider p({fail("offline")});
  auto s = serve(p, 0, 50ms, {100ms});
  ASSERT_TRUE(s->start()) << s->failure;
  s->conn->sendControl("reauth_required", "", protocol::ReauthRequiredPayload{.ExpiresAt = 1});
  // The loop's own attempt fails, then the task retries after the backoff.
  ASSERT_TRUE(s->events.waitForType(RelayEventType::TCPError, 2));
  auto evs = s->events.snapshot();
  evs.resize(5);  // retries go on after these
  EXPECT_EQ(types(evs), (std::vector<std::string>{"control:reauth_required", "reauth_started", "tcp_error",
                                                  "reauth_started", "tcp_error"}));
  EXPECT_EQ(evs[2].Error, "reauth_token_failed");
  EXPECT_FALSE(s->result(0ms));
  EXPECT_FALSE(s->conn->next(0ms)) << "no auth without a token";
}

TEST_F(ReauthTest, ProviderThatIgnoresCancellationIsWaitedFor) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> called{false};
  std::atomic<bool> returned{false};
  ServedSession::Options o;
  o.relay.Provider = [&, released](const Context&) -> Result<std::string> {
    called = true;
    released.wait();
    returned = true;
    return std::string("late");
  };
  o.relay.AuthExpiresAt = unixNow() - 10;
  auto s = std::make_unique<ServedSession>(server, o);
  ASSERT_TRUE(s->start()) << s->failure;
  ASSERT_TRUE(s->events.waitForType(RelayEventType::ReauthStarted));
  while (!called) std::this_thread::sleep_for(1ms);
  s->cancel();
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release.set_value();
  });
  auto r = s->result();  // the session is gone only after the provider returned
  releaser.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace quorvel::relayclient
