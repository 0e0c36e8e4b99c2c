// The exchanges with the service, over real HTTP to the fake service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accountclient/client.h"
#include "accountclient/test_env.h"
#include "support/fake_account_server.h"

namespace quorvel::accountclient {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAccountServer;
using testsupport::ScriptedResponse;
using testsupport::SeenRequest;

// The fixture's standing CSRF answer. Its reCAPTCHA part has every field set to something other
// than an empty default, so a test can tell that the values were really read.
constexpr const char* kCSRF =
    R"({"csrfToken":"csrf-1","recaptcha":{"enabled":true,"siteKey":"site-key","mode":"checkbox"}})";
// Carries a CSRF token different from the one in kCSRF, so the header of a later request shows
// which of the two the client kept.
constexpr const char* kLogin =
    R"({"user":{"accountUuid":"u-1","email":"a@example.com","displayName":"Ann","status":"active","emailVerified":true},"csrfToken":"csrf-after-login"})";
constexpr const char* kToken =
    R"({"tokenType":"Bearer","token":"relay-token","expiresAt":"2030-01-01T00:00:00Z","expiresInSeconds":600})";

// Builds a 403 in the service's error form. The code is what matters to the client: csrf_required
// and csrf_mismatch make IssueRelayToken fetch a new token, while another code on the same status
// does not.
ScriptedResponse csrfError(const char* code, const char* message) {
  return ScriptedResponse::json(403,
                                std::string(R"({"error":{"code":")") + code + R"(","message":")" + message + R"("}})");
}

// Gives each test its own server and client, so request counts start at zero and no token is held
// yet. The CSRF route is set for every test because the client fetches a token by itself before a
// POST when it has none. The member order matters: noProxy is in place before the server and
// client exist and is destroyed after them.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("GET /api/auth/csrf", ScriptedResponse::json(200, kCSRF));
    auto c = Client::New(server.baseURL(), 10s);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use client
    // without checking it for null.
    ASSERT_TRUE(c.has_value()) << c.error().text();
    client = *c;
  }

  testenv::NoProxyEnv noProxy;
  FakeAccountServer server;
  std::shared_ptr<Client> client;
  Context ctx = Context::background();
};

TEST_F(Exchange, FetchCSRFStoresTokenAndRecaptcha) {
  auto token = client->FetchCSRF(ctx);
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_EQ(*token, "csrf-1");
  EXPECT_EQ(client->RecaptchaConfig(), (RecaptchaConfig{true, "site-key", "checkbox"}));

  // The fetch itself must go out bare: it has no body, hence no Content-Type, and no token exists
  // yet that it could send.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/auth/csrf");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_FALSE(seen[0].header("X-CSRF-Token").has_value());
  EXPECT_FALSE(seen[0].header("Content-Type").has_value());
}

TEST_F(Exchange, CSRFAnswerWithoutTokenFailsAndChangesNothing) {
  ASSERT_TRUE(client->FetchCSRF(ctx).has_value());
  // Queued answers are used once, in order, and ahead of the routes. This one therefore replaces
  // the fixture's answer for the next fetch only.
  server.enqueue(ScriptedResponse::json(200, R"({"recaptcha":{"enabled":false}})"));
  auto token = client->FetchCSRF(ctx);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().text(), "csrf token missing");
  // The refused answer said enabled is false. Still seeing true shows that nothing of an answer is
  // applied when its token is missing.
  EXPECT_TRUE(client->RecaptchaConfig().Enabled);

  // The earlier token is still the one sent.
  server.route("POST /api/relay/client-token", ScriptedResponse::json(200, kToken));
  ASSERT_TRUE(client->IssueRelayToken(ctx).has_value());
  EXPECT_EQ(server.requests().back().header("X-CSRF-Token"), "csrf-1");

  server.enqueue(ScriptedResponse::json(200, "{}"));
  EXPECT_EQ(client->FetchCSRF(ctx).error().text(), "csrf token missing");
}

TEST_F(Exchange, LoginSendsBodyInOrderWithCSRFHeader) {
  server.route("POST /api/auth/relay-client/login", ScriptedResponse::json(200, kLogin));
  // The quote in the password checks that the body is escaped as JSON, and the empty last argument
  // checks that recaptchaToken is left out altogether and not sent as an empty string.
  auto res = client->Login(ctx, "a@example.com", "p\"w", "");
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->User.DisplayName, "Ann");
  EXPECT_TRUE(res->User.EmailVerified);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);  // CSRF first: the client had no token
  EXPECT_EQ(seen[0].path, "/api/auth/csrf");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"email":"a@example.com","password":"p\"w"})");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].header("Accept"), "application/json");
  EXPECT_EQ(seen[1].header("X-CSRF-Token"), "csrf-1");

  // A second login reuses the token the login answer handed out, and sends
  // the reCAPTCHA token last.
  ASSERT_TRUE(client->Login(ctx, "b@example.com", "pw", "captcha").has_value());
  seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].body, R"({"email":"b@example.com","password":"pw","recaptchaToken":"captcha"})");
  EXPECT_EQ(seen[2].header("X-CSRF-Token"), "csrf-after-login");
}

TEST_F(Exchange, UnencodableBodyIsNotSent) {
  // The bytes ff fe are not valid UTF-8, so they cannot be put in a JSON string.
  auto res = client->Login(ctx, "a@example.com", "\xff\xfe", "");
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().text().starts_with("encode request: ")) << res.error().text();
  // The one request is the CSRF fetch, which comes before the body is encoded. A second entry
  // would mean that a login was sent despite the failure.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/api/auth/csrf");
}

TEST_F(Exchange, LoginAnswerWithoutTokenFails) {
  // The answer has status 200 and a session cookie but no csrfToken. That alone must make the
  // login fail, since later POSTs need the token.
  server.route("POST /api/auth/relay-client/login", ScriptedResponse::json(200, R"({"user":{"email":"a@example.com"}})",
                                                                           {"quorvel_session=s-1; Path=/; HttpOnly"}));
  auto res = client->Login(ctx, "a@example.com", "pw", "");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "login csrf token missing");
  // The session cookie of that answer stays in the jar.
  EXPECT_EQ(client->SessionToken(), std::optional<std::string>("s-1"));
}

TEST_F(Exchange, LoginIsNotRetriedOnCSRFError) {
  // As a route this error would also answer a repeated login, so the error text alone could not
  // reveal a retry. The count of two requests below does: one CSRF fetch and one POST.
  server.route("POST /api/auth/relay-client/login", csrfError("csrf_mismatch", "stale"));
  auto res = client->Login(ctx, "a@example.com", "pw", "");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "csrf_mismatch: stale");
  ASSERT_TRUE(asAPIError(res.error()).has_value());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "POST");
}

// Reading calls need no CSRF token, so they work on a client that has never fetched one, and they
// must not carry the header.
TEST_F(Exchange, MeAndSubscriptionAreGetsWithoutCSRF) {
  server.route("GET /api/account/me", ScriptedResponse::json(200, R"({"user":{"accountUuid":"u-1"}})"));
  server.route("GET /api/relay/subscription",
               ScriptedResponse::json(200, R"({"status":"active","fixedPorts":[{"port":20000}]})"));
  auto me = client->Me(ctx);
  ASSERT_TRUE(me.has_value()) << me.error().text();
  EXPECT_EQ(me->User.AccountUUID, "u-1");
  auto sub = client->Subscription(ctx);
  ASSERT_TRUE(sub.has_value()) << sub.error().text();
  EXPECT_EQ(sub->Status, "active");
  ASSERT_EQ(sub->FixedPorts.size(), 1u);
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.header("X-CSRF-Token").has_value()) << r.path;
  }
}

TEST_F(Exchange, WrongKindInAnswerIsADecodeError) {
  // Valid JSON with a number where a string belongs. The answer is refused as a whole; the field
  // is not skipped or converted.
  server.route("GET /api/relay/subscription", ScriptedResponse::json(200, R"({"status":1})"));
  auto sub = client->Subscription(ctx);
  ASSERT_FALSE(sub.has_value());
  EXPECT_TRUE(sub.error().text().starts_with("decode response: ")) << sub.error().text();

  server.route("GET /api/account/me", ScriptedResponse::json(200, "<html>"));
  auto me = client->Me(ctx);
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(me.error().text().starts_with("decode response: ")) << me.error().text();

  // Nesting deeper than any answer needs is refused before it is parsed.
  server.route("GET /api/relay/subscription",
               ScriptedResponse::json(
                   200, R"({"status":"active","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"));
  // The brackets are balanced, so the text is well-formed JSON and its depth is the only reason to
  // refuse it. With 100000 levels, a parser that recurses once per level could exhaust the stack.
  auto deep = client->Subscription(ctx);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "decode response: json nested deeper than 64 levels");
}

TEST_F(Exchange, RelayTokenRetriesOnceAfterCSRFError) {
  ASSERT_TRUE(client->FetchCSRF(ctx).has_value());
  // The three queued answers match the expected exchange in order: the POST is refused, the CSRF
  // fetch yields csrf-2, and the repeated POST succeeds with it.
  server.enqueue(csrfError("csrf_required", "missing"));
  server.enqueue(ScriptedResponse::json(200, R"({"csrfToken":"csrf-2"})"));
  server.enqueue(ScriptedResponse::json(200, kToken));
  auto res = client->IssueRelayToken(ctx);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->Token, "relay-token");
  EXPECT_EQ(res->ExpiresInSeconds, 600);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);  // the first CSRF fetch, then exactly three
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "POST /api/relay/client-token");
  EXPECT_EQ(seen[1].header("X-CSRF-Token"), "csrf-1");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[2].method + " " + seen[2].path, "GET /api/auth/csrf");
  EXPECT_EQ(seen[3].method + " " + seen[3].path, "POST /api/relay/client-token");
  EXPECT_EQ(seen[3].header("X-CSRF-Token"), "csrf-2");
  EXPECT_EQ(seen[3].header("Content-Type"), "application/json");
}

TEST_F(Exchange, RelayTokenGivesUpAfterSecondCSRFError) {
  ASSERT_TRUE(client->FetchCSRF(ctx).has_value());
  server.enqueue(csrfError("csrf_mismatch", "first"));
  server.enqueue(ScriptedResponse::json(200, kCSRF));
  server.enqueue(csrfError("csrf_mismatch", "second"));
  // This route would answer a third POST with success. Since the queue is used up by then, a
  // client that retried more than once would return a token here and fail the test.
  server.route("POST /api/relay/client-token", ScriptedResponse::json(200, kToken));
  auto res = client->IssueRelayToken(ctx);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "csrf_mismatch: second");
  // Four requests: the first CSRF fetch, the refused POST, the new fetch and the second refused
  // POST.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(Exchange, RelayTokenOtherErrorsAndEmptyToken) {
  ASSERT_TRUE(client->FetchCSRF(ctx).has_value());
  server.enqueue(ScriptedResponse::json(403, R"({"error":{"code":"relay_ports_not_allocated","message":"no"}})"));
  auto res = client->IssueRelayToken(ctx);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(asAPIError(res.error())->Code, "relay_ports_not_allocated");
  // The fetch and a single POST. The status is 403 as for a CSRF error, so this shows that the
  // retry depends on the code and not on the status.
  EXPECT_EQ(server.requests().size(), 2u);

  // A failing CSRF re-fetch is returned as it is.
  server.enqueue(csrfError("csrf_required", "x"));
  server.enqueue(ScriptedResponse::json(503, ""));
  res = client->IssueRelayToken(ctx);
  ASSERT_FALSE(res.has_value());
  // The caller gets the error of the re-fetch, not the csrf_required that led to it. The body is
  // empty, so code and message are both made from the status.
  EXPECT_EQ(res.error().text(), "http_503: Service Unavailable");

  // Status 200 is not enough: an empty token is treated like a missing one, so callers never
  // receive a result they could not use.
  server.enqueue(ScriptedResponse::json(200, R"({"tokenType":"Bearer","token":""})"));
  res = client->IssueRelayToken(ctx);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "relay token missing");
}

TEST_F(Exchange, ErrorAnswersBecomeAPIErrors) {
  const std::string deepError =
      R"({"error":{"code":"deep","message":"m"},"x":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  struct Case {
    int status;
    const char* body;
    const char* contentType;
    APIError want;
  } cases[] = {
      {502, "<html><body>Bad gateway</body></html>", "text/html", {502, "http_502", "Bad Gateway"}},
      {401, R"({"error":{"code":"unauthorized"}})", "application/json", {401, "unauthorized", "Unauthorized"}},
      {400,
       R"({"error":{"code":"invalid_credentials","message":"wrong password"}})",
       "application/json",
       {400, "invalid_credentials", "wrong password"}},
      {500, R"({"error":{"code":5,"message":"odd"}})", "application/json", {500, "http_500", "Internal Server Error"}},
      // Too deep to be read: as if it had no error fields.
      {500, deepError.c_str(), "application/json", {500, "http_500", "Internal Server Error"}},
      {404, R"({"error":"nope"})", "application/json", {404, "http_404", "Not Found"}},
      {429, "", "", {429, "http_429", "Too Many Requests"}},
      {599, "", "", {599, "http_599", ""}},
      {302, "", "", {302, "http_302", "Found"}},
  };
  // A code or message that the body does not supply is derived from the status. The 401 case keeps
  // its code and gets the message "Unauthorized"; the 500 case with the number 5 as code loses its
  // message "odd" as well. Status 599 has no standard phrase, so its message stays empty, and a
  // 302 counts as an error too.
  for (const auto& c : cases) {
    ScriptedResponse r = ScriptedResponse::json(c.status, c.body);
    // Replaces the type set by json(), so that the HTML and the untyped answers arrive labelled as
    // such.
    r.contentType = c.contentType;
    server.enqueue(r);
    auto me = client->Me(ctx);
    ASSERT_FALSE(me.has_value()) << c.status;
    auto api = asAPIError(me.error());
    ASSERT_TRUE(api.has_value()) << c.status;
    EXPECT_EQ(*api, c.want) << c.status;
    EXPECT_EQ(me.error().text(), c.want.text());
  }
  EXPECT_EQ((APIError{502, "http_502", "Bad Gateway"}).text(), "http_502: Bad Gateway");
}

TEST_F(Exchange, OneClientServesSeveralThreadsOneExchangeAtATime) {
  server.route("GET /api/account/me", ScriptedResponse::json(200, R"({"user":{"accountUuid":"u-1"}})"));
  server.route("GET /api/relay/subscription", ScriptedResponse::json(200, R"({"status":"active"})"));
  server.route("POST /api/relay/client-token", ScriptedResponse::json(200, kToken));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        bool ok = false;
        // Staggers the calls so that different kinds meet: thread 0 begins with Me, thread 1 with
        // Subscription, thread 2 with IssueRelayToken and thread 3 with Me again. In all, 32 calls
        // share one client.
        switch ((t + i) % 3) {
          case 0:
            ok = client->Me(ctx).has_value();
            break;
          case 1:
            ok = client->Subscription(ctx).has_value();
            break;
          default:
            ok = client->IssueRelayToken(ctx).has_value();
            break;
        }
        if (!ok) ++failures;
      }
    });
  }
  // Joining comes before the count is read, so that it is final, and before the vector is
  // destroyed, since destroying a joinable std::thread ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quorvel::accountclient
