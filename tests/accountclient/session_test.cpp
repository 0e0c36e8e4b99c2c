// The session cookie and logout.
#include <gtest/gtest.h>

#include "accountclient/client.h"
#include "accountclient/test_env.h"
#include "support/fake_account_server.h"

namespace quorvel::accountclient {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAccountServer;
using testsupport::ScriptedResponse;

// The login answer brings its own CSRF token, distinct from the fetched "csrf-1", so a test can
// tell which one a later request sent.
constexpr const char* kLogin = R"({"user":{"accountUuid":"u-1"},"csrfToken":"csrf-after-login"})";

// The server sits in an optional so that a test can destroy it while the client lives on. The
// client is declared after it and is therefore destroyed first.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    server.emplace();
    server->route("GET /api/auth/csrf", ScriptedResponse::json(200, R"({"csrfToken":"csrf-1"})"));
    server->route("POST /api/auth/relay-client/login",
                  ScriptedResponse::json(200, kLogin, {"quorvel_session=sess-1; Path=/; HttpOnly"}));
    server->route("GET /api/account/me", ScriptedResponse::json(200, R"({"user":{"accountUuid":"u-1"}})"));
    server->route("POST /api/auth/logout", ScriptedResponse::json(200, "{}"));
    auto c = Client::New(server->baseURL(), 10s);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    client = *c;
  }

  // A failed ASSERT in here leaves this helper but not the calling test, which goes on to its next
  // step with the failure recorded. A login adds two requests to the server's list: the CSRF fetch
  // and the login.
  void login() {
    auto res = client->Login(ctx, "a@example.com", "pw", "");
    ASSERT_TRUE(res.has_value()) << res.error().text();
  }

  // The Cookie header of the last request the service saw.
  std::optional<std::string> lastCookieHeader() { return server->requests().back().header("Cookie"); }

  testenv::NoProxyEnv noProxy;
  std::optional<FakeAccountServer> server;
  std::shared_ptr<Client> client;
  Context ctx = Context::background();
};

// The token is read from the cookie set by the login answer, without attributes such as Path, and
// the same value goes out with the next request.
TEST_F(Session, SessionTokenBeforeAndAfterLogin) {
  EXPECT_EQ(client->SessionToken(), std::nullopt);
  login();
  EXPECT_EQ(client->SessionToken(), std::optional<std::string>("sess-1"));
  ASSERT_TRUE(client->Me(ctx).has_value());
  EXPECT_EQ(lastCookieHeader(), "quorvel_session=sess-1");
}

// Setting the route again replaces the answer from SetUp. A session cookie with an empty value is
// reported as no session, and a cookie of another name is not mistaken for one.
TEST_F(Session, SessionTokenIgnoresOtherCookiesAndEmptyValues) {
  server->route("POST /api/auth/relay-client/login",
                ScriptedResponse::json(200, kLogin, {"other=x; Path=/", "quorvel_session=; Path=/"}));
  login();
  EXPECT_EQ(client->SessionToken(), std::nullopt);
}

// Whitespace around a saved token is trimmed, as happens with a token read from a file with a
// trailing newline. The three requests are Me, the CSRF fetch and the logout, in that order.
TEST_F(Session, RestoreOverHTTPSendsTheCookie) {
  ASSERT_TRUE(client->RestoreSessionToken("  saved-token \n").has_value());
  EXPECT_EQ(client->SessionToken(), std::optional<std::string>("saved-token"));
  ASSERT_TRUE(client->Me(ctx).has_value());
  EXPECT_EQ(lastCookieHeader(), "quorvel_session=saved-token");
  // The CSRF token is not part of the session install: the next protected
  // call still fetches one.
  ASSERT_TRUE(client->Logout(ctx).has_value());
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].path, "/api/auth/csrf");
  EXPECT_EQ(seen[2].header("Cookie"), "quorvel_session=saved-token");
}

// The header is compared whole, so sending the old and the new cookie side by side would fail the
// test.
TEST_F(Session, RestoreReplacesTheCookieOfALogin) {
  login();
  ASSERT_TRUE(client->RestoreSessionToken("newer").has_value());
  EXPECT_EQ(client->SessionToken(), std::optional<std::string>("newer"));
  ASSERT_TRUE(client->Me(ctx).has_value());
  EXPECT_EQ(lastCookieHeader(), "quorvel_session=newer");
}

// Trimming comes before the checks, so a token of whitespace alone is "empty". A semicolon, space,
// tab or newline left inside makes it "invalid". No rejected token may be stored.
TEST_F(Session, RestoreRejectsEmptyAndUnsendableTokens) {
  for (const char* token : {"", "   ", "\t\n"}) {
    auto st = client->RestoreSessionToken(token);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "session token is empty");
  }
  for (const char* token : {"a;b", "a b", "a\tb", "line\nother\tTRUE"}) {
    auto st = client->RestoreSessionToken(token);
    ASSERT_FALSE(st.has_value()) << token;
    EXPECT_EQ(st.error().text(), "session token is invalid");
  }
  EXPECT_EQ(client->SessionToken(), std::nullopt);
}

TEST_F(Session, LogoutSuccessWith204ClearsSession) {
  login();
  server->route("POST /api/auth/logout", ScriptedResponse::json(204, ""));
  auto st = client->Logout(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 3u);  // the login's token is used: no CSRF fetch
  EXPECT_EQ(seen[2].body, "{}");
  EXPECT_EQ(seen[2].header("X-CSRF-Token"), "csrf-after-login");
  EXPECT_EQ(seen[2].header("Cookie"), "quorvel_session=sess-1");
  EXPECT_EQ(client->SessionToken(), std::nullopt);

  // Me is called once more because an empty SessionToken alone would not show what is sent.
  ASSERT_TRUE(client->Me(ctx).has_value());
  EXPECT_EQ(lastCookieHeader(), std::nullopt);
}

// The body is three times the size limit and is not JSON. A successful logout depends on the
// status, so neither the size nor the content may turn it into an error.
TEST_F(Session, LogoutReadsAndDropsALargeSuccessBody) {
  login();
  server->route("POST /api/auth/logout", ScriptedResponse::json(200, std::string(3 * MaxResponseBytes, 'x')));
  ASSERT_TRUE(client->Logout(ctx).has_value());
}

// Once the logout request has been sent, the local session is dropped whatever the service
// answers, and the service's error is still returned.
TEST_F(Session, LogoutErrorAnswerStillClearsSession) {
  login();
  server->route("POST /api/auth/logout",
                ScriptedResponse::json(500, R"({"error":{"code":"internal","message":"boom"}})"));
  auto st = client->Logout(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "internal: boom");
  EXPECT_EQ(client->SessionToken(), std::nullopt);

  // The CSRF token went too: a relay token request fetches a new one.
  server->route("POST /api/relay/client-token", ScriptedResponse::json(200, R"({"token":"t"})"));
  ASSERT_TRUE(client->IssueRelayToken(ctx).has_value());
  auto seen = server->requests();
  EXPECT_EQ(seen[seen.size() - 2].path, "/api/auth/csrf");
  EXPECT_EQ(seen.back().header("Cookie"), std::nullopt);
}

// The client holds the CSRF token from the login, so no fetch is needed and the request that fails
// is the logout itself. That is why the session is cleared here.
TEST_F(Session, LogoutWithServiceGoneStillClearsSession) {
  login();
  server.reset();  // nothing listens on the port any more
  auto st = client->Logout(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "account request failed");
  EXPECT_EQ(client->SessionToken(), std::nullopt);
}

// A restored session has no CSRF token, so Logout must fetch one. When that fails the logout
// request is never sent, as the single recorded request shows, and the session is kept so that the
// caller can try again.
TEST_F(Session, LogoutKeepsSessionWhenFetchingCSRFFails) {
  ASSERT_TRUE(client->RestoreSessionToken("saved").has_value());
  server->route("GET /api/auth/csrf", ScriptedResponse::json(503, ""));
  auto st = client->Logout(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "http_503: Service Unavailable");
  EXPECT_EQ(client->SessionToken(), std::optional<std::string>("saved"));
  EXPECT_EQ(server->requests().size(), 1u);
}

// Two session cookies with different paths are stored. Me requests a path under /api, where both
// would be sent, so clearing must remove the cookie by name for each path. The unrelated theme
// cookie has to survive.
TEST_F(Session, ClearSessionForgetsCookieAndCSRFButKeepsOtherCookies) {
  server->route("POST /api/auth/relay-client/login",
                ScriptedResponse::json(200, kLogin,
                                       {"quorvel_session=sess-1; Path=/; HttpOnly", "quorvel_session=deep; Path=/api",
                                        "theme=dark; Path=/"}));
  login();
  client->ClearSession();
  EXPECT_EQ(client->SessionToken(), std::nullopt);
  ASSERT_TRUE(client->Me(ctx).has_value());
  EXPECT_EQ(lastCookieHeader(), "theme=dark");
  server->route("POST /api/relay/client-token", ScriptedResponse::json(200, R"({"token":"t"})"));
  ASSERT_TRUE(client->IssueRelayToken(ctx).has_value());
  auto seen = server->requests();
  // The second-last request being a CSRF fetch shows that the token from the login was forgotten
  // along with the cookie.
  EXPECT_EQ(seen[seen.size() - 2].path, "/api/auth/csrf");
}

}  // namespace
}  // namespace quorvel::accountclient
