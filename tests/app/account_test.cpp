// Login and logout, the subscription and its plan facts, the relay-token
// cache, and the traffic throttle.
#include <gtest/gtest.h>

#include "accountclient/api_error.h"
#include "app/messages.h"
#include "app/plan.h"
#include "app_world.h"
#include "clientcore/error.h"

namespace quorvel::app {
namespace {

using accountclient::SubscriptionResponse;

// Checks how the app turns the account service's answers into what the user sees and what a
// running relay may do. The first tests call plain functions on hand-built subscriptions and
// errors. The SubscriptionTest cases run a whole App against a scripted account service and a
// clock that moves only when told to. ThrottleTest feeds client events straight into the App and
// counts the states pushed to its sink. Errors arrive wrapped, so this helper digs out the coded
// error for comparison, and gives none when there is no error.
std::optional<clientcore::Error> coded(const std::optional<Err>& e) {
  if (!e) return std::nullopt;
  return clientcore::asError(*e);
}

// An absent `relays` or `fixedCount` leaves that limit without a value, which is not the same as
// 0. An absent entry in `ports` still adds a fixed port, one without a number, so that the code
// under test has something to skip.
SubscriptionResponse sub(std::string status, std::optional<std::int64_t> relays,
                         std::vector<std::optional<std::int64_t>> ports,
                         std::optional<std::int64_t> fixedCount = std::nullopt) {
  SubscriptionResponse s;
  s.Status = std::move(status);
  s.Limits.RelayCount.Value = relays;
  s.Limits.FixedPortCount.Value = fixedCount;
  for (auto p : ports) s.FixedPorts.push_back({"x", p, "active"});
  return s;
}

// One table drives four functions, so each subscription is judged for slots, ports, plan name and
// free plan together. A change to one rule can show up in rows written for another.
TEST(PlanTest, SlotCountsPortsNamesAndFreePlans) {
  struct Case {
    std::string name;
    SubscriptionResponse s;
    int slots;
    std::vector<std::int64_t> ports;
    std::string plan;
    bool free;
  };
  // Takes the subscription by value, so a row can add a plan without touching any other row.
  auto withPlan = [](SubscriptionResponse s, std::string key, std::string name) {
    s.Plan = accountclient::PlanInfo{std::move(key), std::move(name)};
    return s;
  };
  // The count stays absent and only the flag is set: an unlimited account must get the full nine
  // slots, not the single slot of an account with no count and no ports.
  auto unlimitedRelays = sub("active", std::nullopt, {});
  unlimitedRelays.Limits.RelayCount.Unlimited = true;
  // Sets no plan, so a free result in these rows can only come from the limits. With one relay and
  // no fixed ports, 0.2 is free as MB/s or without a unit, but not as kb/s.
  auto bandwidth = [&](double v, std::string unit, std::int64_t relays, std::int64_t fixed) {
    auto s = sub("active", relays, {}, fixed);
    s.Limits.Bandwidth.Value = v;
    s.Limits.Bandwidth.Unit = std::move(unit);
    return s;
  };
  // Slots stay between 1 and 9: 12 relays give 9 and 0 give 1. Without a relay count the listed
  // ports decide, so three ports give 3. An inactive subscription gets 1 slot even with 5 relays,
  // yet still lists its port. A key containing "free" makes an active plan free whatever its relay
  // count, while the name 無料 does so for one relay but not for two.
  std::vector<Case> cases = {
      {"no plan, 3 relays, two ports", sub("active", 3, {20001, 20002}), 3, {20001, 20002}, "契約情報取得済み", false},
      {"unlimited relays", unlimitedRelays, 9, {}, "契約情報取得済み", false},
      {"zero relays", sub("active", 0, {}), 1, {}, "契約情報取得済み", false},
      {"no relay count, no ports", sub("active", std::nullopt, {}), 1, {}, "契約情報取得済み", false},
      {"no relay count, ports", sub("active", std::nullopt, {1, 2, 3}), 3, {1, 2, 3}, "契約情報取得済み", false},
      {"twelve relays", sub("active", 12, {}), 9, {}, "契約情報取得済み", false},
      {"entry without port skipped", sub("active", 2, {1, std::nullopt, 3}), 2, {1, 3}, "契約情報取得済み", false},
      {"inactive", sub("inactive", 5, {1}), 1, {1}, "未契約", false},
      {"inactive free key", withPlan(sub("inactive", 1, {}, 0), "relay_free", ""), 1, {}, "未契約", false},
      {"free key in capitals", withPlan(sub("active", 1, {}), "  RELAY_FREE ", "Basic"), 1, {}, "Basic", true},
      {"key containing free", withPlan(sub("active", 3, {}), "freebie", ""), 3, {}, "契約情報取得済み", true},
      {"無料 name, single relay, no ports",
       withPlan(sub("active", 1, {}, 0), "basic", "無料プラン"),
       1,
       {},
       "無料プラン",
       true},
      {"無料 name, two relays", withPlan(sub("active", 2, {}, 0), "basic", "無料プラン"), 2, {}, "無料プラン", false},
      {"0.2 MB/s in any case", bandwidth(0.2, " MB/S ", 1, 0), 1, {}, "契約情報取得済み", true},
      {"0.2 without unit", bandwidth(0.2, "", 1, 0), 1, {}, "契約情報取得済み", true},
      {"0.2 in another unit", bandwidth(0.2, "kb/s", 1, 0), 1, {}, "契約情報取得済み", false},
      {"0.3 MB/s", bandwidth(0.3, "mb/s", 1, 0), 1, {}, "契約情報取得済み", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slotCountFromSubscription(c.s), c.slots);
    EXPECT_EQ(fixedPortList(c.s), c.ports);
    EXPECT_EQ(planNameFromSubscription(c.s), c.plan);
    EXPECT_EQ(isFreePlanSubscription(c.s), c.free);
  }
}

// The scope text is what tells one subscription from another, so its exact form matters: a changed
// format would make an unchanged subscription look changed.
TEST(PlanTest, ScopeTextAndTokenExpiry) {
  auto free = sub("active", 1, {}, 0);
  free.Plan = accountclient::PlanInfo{"relay_free", "Free"};
  free.Limits.Bandwidth.Value = 0.2;
  free.Limits.Bandwidth.Unit = "mb/s";
  // Each limit is written as value and unlimited flag, with the unit between them for the
  // bandwidth. An empty field keeps its label, so a missing value cannot be mistaken for the next
  // field.
  EXPECT_EQ(relayTokenScopeFromSubscription(free),
            "status=active|reason=|plan=relay_free|until=|bandwidth=0.2:mb/s:false|relay=1:false|fixedLimit=0:false|"
            "ports=");
  // A limit without a value is written as <nil>, which keeps it apart from 0. The middle port has
  // no number and leaves no gap in the list: 20001,20003.
  auto ports = sub("inactive", std::nullopt, {20001, std::nullopt, 20003});
  ports.Reason = "expired";
  ports.EffectiveUntil = "2030-01-01T00:00:00Z";
  ports.Limits.FixedPortCount.Unlimited = true;
  EXPECT_EQ(relayTokenScopeFromSubscription(ports),
            "status=inactive|reason=expired|plan=|until=2030-01-01T00:00:00Z|bandwidth=<nil>::false|relay=<nil>:false|"
            "fixedLimit=<nil>:true|ports=20001,20003");
  // Numbers take the shortest form with at most six significant digits, as printf's %g gives:
  // 123456 stays whole, while 1000000 becomes 1e+06.
  for (auto [v, text] : std::vector<std::pair<double, std::string>>{
           {100, "100"}, {1e6, "1e+06"}, {123456, "123456"}, {1.5e7, "1.5e+07"}, {0.0001, "0.0001"}}) {
    accountclient::NumberLimit l;
    l.Value = v;
    EXPECT_EQ(numberLimitScope(l), text + "::false");
  }

  // A fixed time, so that the fallback results can be worked out exactly.
  const SystemTime now = std::chrono::sys_days(std::chrono::year(2029) / 6 / 1);
  accountclient::ClientTokenResponse r;
  r.ExpiresAt = "2030-01-01T00:00:00Z";
  EXPECT_EQ(relayTokenExpiresAt(now, r), std::chrono::sys_days(std::chrono::year(2030) / 1 / 1));
  // The offset and the fraction both count: midnight at +09:00 is 15:00 UTC on the day before,
  // plus 123 ms.
  r.ExpiresAt = "2030-01-01T00:00:00.123+09:00";
  EXPECT_EQ(relayTokenExpiresAt(now, r),
            std::chrono::sys_days(std::chrono::year(2029) / 12 / 31) + std::chrono::hours(15) + 123ms);
  r.ExpiresAt = "soon";
  r.ExpiresInSeconds = 600;
  EXPECT_EQ(relayTokenExpiresAt(now, r), now + 600s);
  // With neither a readable time nor a positive number of seconds, the token expires at the moment
  // it is received. It can serve one start but is not kept for a later one.
  r.ExpiresInSeconds = 0;
  EXPECT_EQ(relayTokenExpiresAt(now, r), now);
}

// Known service codes become a code and message for the user; the rest fall back to
// account_request_failed. The check for a lost session is separate, and reads the original error
// instead of the translated one.
TEST(AccountErrorsTest, ServiceCodesBecomeUserCodes) {
  EXPECT_FALSE(publicAccountError(std::nullopt));
  // Every service error carries status 401 and sits under a "fetch" wrapper. The different results
  // therefore come from the code alone, and the code must be found through the wrapper.
  auto api = [](std::string code) { return Err::Wrap("fetch", accountclient::toErr({401, std::move(code), "m"})); };
  struct Case {
    std::optional<Err> in;
    std::string code;
    std::string message;
    bool session;
  };
  const std::string relogin = "ログイン状態を確認できません。もう一度ログインしてください。";
  // Codes match by exact case: "unauthorized" asks for a new login, "Unauthorized" is just a
  // failed request. bad_credentials is also a 401 but does not count as a lost session.
  for (const auto& c : std::vector<Case>{
           {api("unauthorized"), "login_required", relogin, true},
           {api("csrf_mismatch"), "login_required", relogin, true},
           {api("csrf_required"), "login_required", relogin, true},
           {api("Unauthorized"), "account_request_failed", "Quorvelアカウントとの通信に失敗しました。", false},
           {api("bad_credentials"), "bad_credentials", "メールアドレスまたはパスワードが正しくありません。", false},
           {api("relay_not_subscribed"), "relay_not_subscribed", "ポート中継サービスの有効な契約がありません。", false},
           {api("relay_fixed_ports_invalid"), "relay_fixed_ports_invalid",
            "固定ポートの割当を確認できません。サポートへお問い合わせください。", false},
           {api("relay_ports_not_allocated"), "relay_ports_not_allocated", "固定ポートの割当が完了していません。",
            false},
           {api("relay_service_unavailable"), "relay_service_unavailable", "ポート中継サービスは現在利用できません。",
            false},
           {api("http_502"), "account_request_failed", "Quorvelアカウントとの通信に失敗しました。", false},
           {Err::New("dial failed"), "account_request_failed", "Quorvelアカウントとの通信に失敗しました。", false},
       }) {
    auto out = coded(publicAccountError(c.in));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Code, c.code) << c.in->text();
    EXPECT_EQ(out->Message, c.message);
    EXPECT_EQ(isAccountSessionError(*c.in), c.session);
  }
}

// An error with no code at all is retried, but one whose code is empty is not. No error means
// nothing to recover from.
TEST(RecoveryCodesTest, WhichFailuresAreRetried) {
  EXPECT_FALSE(shouldAutoRecoverRunError(std::nullopt));
  EXPECT_TRUE(shouldAutoRecoverRunError(Err::New("uncoded")));
  // These codes are wrapped first, so the decision has to look through the wrapper to find them.
  for (const char* code : {"relay_failed", "relay_connection_failed", "relay_register_failed", "reauth_required",
                           "reauth_token_failed", "reauth_token_unavailable", "token_grace_expired",
                           "relay_limit_reached", "public_port_in_use", "account_request_failed", "operation_failed",
                           "unexpected_auth_response", "unexpected_relay_register_response"}) {
    EXPECT_TRUE(shouldAutoRecoverRunError(Err::Wrap("w", clientcore::makeError(code, "m")))) << code;
  }
  // Codes outside the list are final. "Relay_failed" differs from a retried code only in its
  // capital, which is enough to stop the retry.
  for (const char* code : {"relay_not_subscribed", "fixed_port_in_use", "auth_failed", "Relay_failed", ""}) {
    EXPECT_FALSE(shouldAutoRecoverRunError(clientcore::makeError(code, "m"))) << code;
  }
  EXPECT_TRUE(isTransientReauthError(Err::Wrap("w", clientcore::makeError("reauth_token_unavailable", ""))));
  EXPECT_TRUE(isTransientReauthError(clientcore::makeError("reauth_token_failed", "")));
  EXPECT_FALSE(isTransientReauthError(clientcore::makeError("reauth_rejected", "")));
  // The text equals a transient code, but the error carries no code, and only the code is looked
  // at.
  EXPECT_FALSE(isTransientReauthError(Err::New("reauth_token_failed")));
}

class SubscriptionTest : public AppWorldTest {};

TEST_F(SubscriptionTest, ApplyingSetsPlanSlotsAndPublishingChecks) {
  auto a = makeApp();
  AppTestAccess access(*a);
  // Held to the end of the test, because the Locked calls and the account and slot fields below
  // need the App's lock.
  AppLock lock(access.mu());
  access.account().LoggedIn = true;

  auto s = activeSubscription({20001, 20002}, 3);
  s.Plan.reset();
  // Without an expected number of fixed ports, two ports for three slots are not a shortage, so
  // publishing stays allowed. The first case below sets the number to 3 and is refused.
  s.Limits.FixedPortCount.Value.reset();
  EXPECT_FALSE(access.applySubscriptionLocked(s));  // first scope: nothing to compare
  EXPECT_EQ(access.account().PlanName, "契約情報取得済み");
  EXPECT_EQ(access.slots().size(), 3u);
  EXPECT_EQ(access.fixedPorts(), (std::vector<std::int64_t>{20001, 20002}));
  EXPECT_EQ(access.account().LastErrorCode, "");
  EXPECT_TRUE(access.session().validateRelayAccountLocked());
  // Slot 3 (fixed choice 2) had no fixed port: it became random.
  EXPECT_EQ(access.slots()[2].PortKind, "random");

  // `lastError` is what the account shows and `refusal` is what stops publishing. They differ for
  // an odd or missing status, which is refused without leaving an error on the account.
  struct Case {
    std::string name;
    SubscriptionResponse s;
    std::string lastError;
    std::string refusal;
    std::string message;
  };
  auto missingPort = activeSubscription({20001, 20002}, 3);
  missingPort.Limits.FixedPortCount.Value = 3;
  auto zeroPorts = activeSubscription({}, 1);
  zeroPorts.Limits.FixedPortCount.Value = 0;
  auto disabled = sub("inactive", 1, {});
  disabled.Reason = "service_disabled";
  auto lapsed = sub("inactive", 1, {});
  auto odd = sub("suspended", 1, {});
  std::vector<Case> cases = {
      {"three expected, two given", missingPort, "relay_ports_not_allocated", "relay_ports_not_allocated",
       "固定ポートの割当が完了していません。"},
      {"zero expected", zeroPorts, "", "", ""},
      {"disabled", disabled, "relay_service_unavailable", "relay_service_unavailable",
       "ポート中継サービスは現在利用できません。"},
      {"inactive", lapsed, "relay_not_subscribed", "relay_not_subscribed",
       "ポート中継サービスの有効な契約がありません。"},
      {"other status", odd, "", "relay_status_unavailable", "ポート中継サービスを現在利用できません。"},
      {"no status", sub("", 1, {}), "", "relay_status_unknown",
       "ポート中継サービスの契約情報を確認できません。もう一度ログインしてください。"},
  };
  // The order of the cases matters, since each is compared with the one applied before it: two
  // equal neighbours would report no change. It also shows errors being cleared, as "zero
  // expected" follows a case that left relay_ports_not_allocated.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(access.applySubscriptionLocked(c.s));  // every case changes the scope
    EXPECT_EQ(access.account().LastErrorCode, c.lastError);
    auto st = access.session().validateRelayAccountLocked();
    if (c.refusal.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(coded(st.error()), (clientcore::Error{c.refusal, c.message}));
    }
  }
  EXPECT_EQ(access.account().PlanName, "未契約");
  EXPECT_FALSE(access.applySubscriptionLocked(sub("", 1, {})));  // same again: scope unchanged
}

TEST_F(SubscriptionTest, TheTenSecondRefreshNoticesAPlanChangeAndStopsAtLogout) {
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  // Later checks compare with this count, so requests made by the login itself do not matter.
  const int before = subscriptionCount();
  // Changes only what the service will answer. The App learns of it when it next asks.
  setSubscription(activeSubscription({20001, 20002, 20003}, 3, "relay_plus", "Plus"));
  // Nine seconds must bring no request and the tenth exactly one. Another ten bring the next, so
  // the refresh goes on after its first run.
  timers->advance(9s);
  EXPECT_EQ(subscriptionCount(), before);
  timers->advance(1s);
  EXPECT_EQ(subscriptionCount(), before + 1);
  DesktopState st = app->GetDesktopState();
  EXPECT_EQ(st.PlanName, "Plus");
  EXPECT_EQ(st.Slots.size(), 3u);
  EXPECT_EQ(st.FixedPorts.size(), 3u);
  timers->advance(10s);
  EXPECT_EQ(subscriptionCount(), before + 2);

  // A failed background refresh changes and logs nothing; the same failure
  // asked for by the user is shown.
  failSubscription(401, R"({"error":{"code":"unauthorized","message":"no"}})");
  const auto v = app->GetDesktopState().LogVersion;
  timers->advance(10s);
  EXPECT_EQ(app->GetDesktopState().LogVersion, v);
  EXPECT_EQ(app->GetDesktopState().PlanName, "Plus");
  // Asked for by the user, the failure is reported, stored on the account and logged, yet the
  // account stays logged in: a refused refresh does not log out by itself.
  AccountActionResult r = app->RefreshAccountSubscription();
  EXPECT_EQ(r.ErrorCode, "login_required");
  EXPECT_EQ(r.State.Account.LastErrorCode, "login_required");
  EXPECT_TRUE(r.State.Account.LoggedIn);
  EXPECT_TRUE(hasLog("ログイン状態を確認できません。もう一度ログインしてください。"));

  app->LogoutAccount();
  const int atLogout = subscriptionCount();
  // Thirty seconds would hold three refreshes if the timer had outlived the logout.
  timers->advance(30s);
  EXPECT_EQ(subscriptionCount(), atLogout);
  AccountActionResult out = app->RefreshAccountSubscription();
  EXPECT_EQ(out.ErrorCode, "login_required");
}

TEST_F(SubscriptionTest, LoginFailures) {
  startApp();
  // Taken before the blank e-mails, to prove that they are refused without anything being sent.
  const size_t requests = account.requests().size();
  // Blanks as input methods type them: ASCII, full-width (U+3000), NBSP.
  for (const char* email : {"   ", "\u3000\u3000", "\u00a0\t\u3000"}) {
    AccountActionResult blank = app->LoginAccount({email, "pw", false, ""});
    EXPECT_EQ(blank.ErrorCode, "bad_login_input") << email;
    EXPECT_EQ(blank.ErrorMessage, "メールアドレスとパスワードを入力してください。");
  }
  EXPECT_EQ(account.requests().size(), requests);
  EXPECT_EQ(app->LoginAccount({"a@b", "", false, ""}).ErrorCode, "bad_login_input");

  failSubscription(403, R"({"error":{"code":"relay_not_subscribed","message":"none"}})");
  // The login route still accepts, so the refusal comes from the subscription fetched after it.
  // That failure must undo the login: its code is returned and the account is not left logged in.
  AccountActionResult r = app->LoginAccount({"\u3000 player@example.com\u00a0", "  ", false, ""});
  EXPECT_EQ(r.ErrorCode, "relay_not_subscribed");
  EXPECT_FALSE(r.State.Account.LoggedIn);
  EXPECT_EQ(r.State.Account.LastErrorCode, "relay_not_subscribed");
  EXPECT_EQ(r.State.Account.LastErrorMessage, "ポート中継サービスの有効な契約がありません。");
  EXPECT_EQ(r.State.Logs.front().Message, "ポート中継サービスの有効な契約がありません。");
  // The password of blanks went out unchanged, the e-mail trimmed.
  auto sent = account.requests();
  // The blank attempts sent nothing, so the first login request found is the one with the padded
  // e-mail.
  auto loginReq = std::find_if(sent.begin(), sent.end(), [](auto& q) { return q.path.ends_with("/login"); });
  ASSERT_NE(loginReq, sent.end());
  auto body = nlohmann::json::parse(loginReq->body);
  EXPECT_EQ(body["email"], "player@example.com");
  EXPECT_EQ(body["password"], "  ");

  account.route("POST /api/auth/relay-client/login",
                ScriptedResponse::json(401, R"({"error":{"code":"bad_credentials","message":"no"}})"));
  EXPECT_EQ(login().ErrorCode, "bad_credentials");

  // Written while the App runs: the login has to read the file again to notice the bad address.
  quorvel::testing::writeText(tmp_ / "client.toml", "[account]\nbase_url = \"ftp://x\"\n");
  EXPECT_EQ(login().ErrorCode, "config_load_failed");
  EXPECT_EQ(app->GetLoginSecurityState(), LoginSecurityState{});
}

TEST_F(SubscriptionTest, LoginSecurityStateComesFromTheService) {
  account.route("GET /api/auth/csrf",
                ScriptedResponse::json(200, R"({"csrfToken":"c","recaptcha":{"enabled":true,"siteKey":"k"}})"));
  startApp();
  EXPECT_EQ(app->GetLoginSecurityState(), (LoginSecurityState{{true, "k", ""}}));
  // A failed request gives the default state, not the site key from the answer before.
  account.route("GET /api/auth/csrf", ScriptedResponse::json(503, ""));
  EXPECT_EQ(app->GetLoginSecurityState(), LoginSecurityState{});
}

// The service numbers its tokens, so the name shows which request a token came from: relay-token-2
// came from the second. The clock is never advanced, which keeps the time left on each token
// exact.
TEST_F(SubscriptionTest, RelayTokenCache) {
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  AppTestAccess access(*app);
  // Kept for the whole test. The second login near the end replaces the App's client, and this one
  // then stands for the stale client.
  auto client = access.accountClient();
  const SystemTime now = timers->wallNow();
  auto setExpiry = [&](std::string at, std::int64_t in) {
    std::lock_guard<std::mutex> g(m_);
    tokenExpiresAt = std::move(at);
    tokenExpiresIn = in;
  };
  // The last argument says whether an account is logged in; with false the call is refused below.
  auto resolve = [&] { return access.session().resolveRelayToken(Context::background(), client, true); };

  // 11 minutes left: reused.
  setExpiry(formatRFC3339(now + 11min), 0);
  ASSERT_TRUE(resolve());
  auto again = resolve();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "relay-token-1");
  EXPECT_EQ(tokenCount(), 1);
  // A renewal always asks, and its token serves the next start.
  auto fresh = access.session().resolveFreshRelayToken(Context::background(), client, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "relay-token-2");
  EXPECT_EQ(*resolve(), "relay-token-2");
  EXPECT_EQ(tokenCount(), 2);

  // Exactly 10 minutes left: not reused.
  setExpiry(formatRFC3339(now + 10min), 0);
  // The renewal fetches token 3 with just ten minutes left. That is too short to reuse, so the
  // next call fetches token 4.
  access.session().resolveFreshRelayToken(Context::background(), client, true);
  EXPECT_EQ(*resolve(), "relay-token-4");
  EXPECT_EQ(tokenCount(), 4);

  // An unreadable expiresAt falls back to expiresInSeconds.
  setExpiry("soon", 600);
  // Token 4 has only ten minutes left, so this asks again, and the new answer's seconds are used
  // for the expiry.
  ASSERT_TRUE(resolve());
  EXPECT_EQ(access.relayToken().expiresAt, now + 600s);
  // Neither: used once, never reused.
  setExpiry("", 0);
  access.session().resolveFreshRelayToken(Context::background(), client, true);
  const int n = tokenCount();
  ASSERT_TRUE(resolve());
  EXPECT_EQ(tokenCount(), n + 1);

  // A failure empties the cache.
  setExpiry("", 3600);
  // Puts a token with an hour left in the cache. Without the failure that follows it would be
  // reused, so finding the cache empty proves that the failure dropped it.
  ASSERT_TRUE(resolve());
  {
    std::lock_guard<std::mutex> g(m_);
    tokenStatus = 503;
    tokenErrorBody = R"({"error":{"code":"busy","message":"later"}})";
  }
  auto failed = access.session().resolveFreshRelayToken(Context::background(), client, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(coded(failed.error())->Code, "account_request_failed");
  EXPECT_TRUE(access.relayToken().token.empty());
  {
    std::lock_guard<std::mutex> g(m_);
    // The service works again, so the refusals below cannot be caused by its error.
    tokenStatus = 200;
  }

  // No account: refused without a request.
  const int before = tokenCount();
  auto none = access.session().resolveRelayToken(Context::background(), client, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(coded(none.error()),
            (clientcore::Error{"login_required", "公開するにはQuorvelアカウントへのログインが必要です。"}));
  // A client replaced by another login gets nothing.
  ASSERT_EQ(login().ErrorCode, "");
  auto stale = access.session().resolveFreshRelayToken(Context::background(), client, true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(coded(stale.error()),
            (clientcore::Error{"login_required", "ログイン状態を確認できません。もう一度ログインしてください。"}));
  // One count covers both refusals: neither the missing account nor the stale client reached the
  // service.
  EXPECT_EQ(tokenCount(), before);
}

TEST_F(SubscriptionTest, AChangedSubscriptionDropsTheCachedToken) {
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  AppTestAccess access(*app);
  ASSERT_TRUE(access.session().resolveRelayToken(Context::background(), access.accountClient(), true));
  // An equal answer leaves the scope as it was and keeps the token. The next answer has other
  // ports, which changes the scope and drops it.
  app->RefreshAccountSubscription();  // same answer
  EXPECT_FALSE(access.relayToken().token.empty());
  setSubscription(activeSubscription({20001, 20007}, 2));
  app->RefreshAccountSubscription();
  EXPECT_TRUE(access.relayToken().token.empty());
}

class ThrottleTest : public AppTestBase {};

TEST_F(ThrottleTest, TrafficPushesAreHeldToOneASecond) {
  auto timers = std::make_shared<FakeTimers>();
  AppServices services;
  services.stateSink = sink_;
  services.timers = timers;
  auto a = NewApp(services);
  sink_->watch(a.get());
  a->startup(Context::background());
  AppTestAccess access(*a);
  // Work begun by startup could still push states, which would spoil the count taken as the base.
  ASSERT_TRUE(access.waitTasksIdle());
  {
    // Events come from the slot's current run.
    AppLock lock(access.mu());
    // No relay is started; a run with id 1 is put in slot 0 by hand, and the events below name
    // that slot and run.
    access.run(0) = std::make_shared<slotRun>();
    access.run(0)->id = 1;
  }
  const size_t base = sink_->count();
  using clientcore::Event;
  // The first transfer after a quiet time is pushed at once and starts the one-second wait for the
  // next.
  access.handleClientEvent(
      0, 1,
      Event{.Kind = clientcore::EventKind::Transfer, .Protocol = "tcp", .Direction = "local_to_relay", .Bytes = 7});
  EXPECT_EQ(sink_->count(), base + 1);
  // Ten events 30 ms apart use up 300 ms, so the next push is due 700 ms later: nothing after 699
  // ms, one push after the last millisecond.
  for (int i = 0; i < 10; ++i) {
    timers->advance(30ms);
    access.handleClientEvent(
        0, 1,
        Event{.Kind = clientcore::EventKind::Transfer, .Protocol = "udp", .Direction = "relay_to_local", .Bytes = 3});
  }
  access.handleClientEvent(0, 1, Event{.Kind = clientcore::EventKind::Drop, .Protocol = "tcp", .Bytes = 3});
  EXPECT_EQ(sink_->count(), base + 1);
  timers->advance(699ms);
  EXPECT_EQ(sink_->count(), base + 1);
  timers->advance(1ms);
  ASSERT_EQ(sink_->count(), base + 2);
  // The held-back events arrive as totals in one state: ten datagrams of 3 bytes make 30 bytes
  // received. The 7 bytes sent were TCP, so UDPSent stays 0, and the dropped TCP bytes do not
  // appear in the UDP drop count.
  SlotState s = sink_->states().back().Slots[0];
  EXPECT_EQ(s.BytesSent, 7);
  EXPECT_EQ(s.UDPSent, 0);
  EXPECT_EQ(s.BytesReceived, 30);
  EXPECT_EQ(s.UDPReceived, 10);
  EXPECT_EQ(s.UDPDropped, 0);
  // Counted at once, though its push has to wait. The clock stands still from this point, so that
  // waiting push cannot disturb the counts below.
  access.handleClientEvent(0, 1, Event{.Kind = clientcore::EventKind::Drop, .Protocol = "udp", .Bytes = 1500});
  EXPECT_EQ(a->GetDesktopState().Slots[0].UDPDroppedBytes, 1500);

  // Other kinds: sent at once, or not at all.
  const size_t n = sink_->count();
  const auto v = a->GetDesktopState().LogVersion;
  access.handleClientEvent(0, 1, Event{.Kind = clientcore::EventKind::Error, .Code = "local_tcp_unavailable"});
  access.handleClientEvent(0, 1, Event{.Kind = clientcore::EventKind::ConnectionOpened});
  access.handleClientEvent(7, 1, Event{.Kind = clientcore::EventKind::Status});
  EXPECT_EQ(sink_->count(), n);
  // A status event is pushed without waiting for the second to pass, but a heartbeat adds no log
  // line.
  access.handleClientEvent(0, 1, Event{.Kind = clientcore::EventKind::Status, .Reason = "heartbeat"});
  EXPECT_EQ(sink_->count(), n + 1);
  EXPECT_EQ(a->GetDesktopState().LogVersion, v);

  // relay_started of a random slot shows its port.
  {
    AppLock lock(access.mu());
    access.account().LoggedIn = true;
    access.slots()[0].PortKind = "random";
    access.slots()[0].PortIndex = -1;
  }
  // The address shown joins the host and port of the event, since a random slot has no port known
  // beforehand. Slot 0 appears as number 1 in the log.
  access.handleClientEvent(
      0, 1, Event{.Kind = clientcore::EventKind::RelayStarted, .Relay = {.PublicHost = "h.test", .PublicPort = 40001}});
  DesktopState st = a->GetDesktopState();
  EXPECT_EQ(st.Slots[0].PublicAddress, "h.test:40001");
  EXPECT_TRUE(st.Slots[0].CanCopy);
  EXPECT_EQ(st.Logs.front().Message, "公開番号1 h.test:40001 を公開しました。");
  // Shut down first, so that states sent during the shutdown also fall under the last check.
  a->shutdown();
  EXPECT_EQ(sink_->sentUnderLock.load(), 0);
}

}  // namespace
}  // namespace quorvel::app
