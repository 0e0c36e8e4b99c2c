// The account API against the project's own account client and raw HTTP.
#include <gtest/gtest.h>

#include "accountclient/api_error.h"
#include "harness.h"

namespace quorvel::server::test {
namespace {

using accountclient::asAPIError;

// Each test gets its own fixture object, so a session, token or failed login from one test can't
// reach the next. Both tests that need a client build it from the service's own base URL, and the
// third sends raw bytes to its port.
class AccountTest : public ::testing::Test {
 protected:
  // The users file is already on disk here, because member initialisers run before SetUp; the
  // service can be given its path straight away.
  void SetUp() override {
    auto o = testOptions();
    o.UsersFile = users.path;
    svc = startService(o);
  }
  // Declared before svc on purpose: members are destroyed in reverse order, so the service goes
  // first and the file outlives it.
  TempFile users{usersTOML({})};
  std::unique_ptr<Server> svc;
};

// One client goes through the whole life of a session, and the steps depend on their order: the id
// taken before login is compared with the one after it, and that second id is brought back after
// logout.
TEST_F(AccountTest, LoginTokenLogoutWithTheAccountClient) {
  auto c = accountclient::Client::New(svc->accountBaseURL(), 10s).value();
  ASSERT_TRUE(c->FetchCSRF(Context::background()));
  auto before = c->SessionToken();
  ASSERT_TRUE(before);

  // Spaces around the address and capitals in it must not matter. The next check compares with the
  // stored form, so the service has to normalise what was typed.
  auto login = c->Login(Context::background(), "  Standard@Example.test ", "standard-pass", "");
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(login->User.Email, kStandardEmail);
  EXPECT_EQ(login->User.DisplayName, "Standard");
  EXPECT_FALSE(login->User.AccountUUID.empty());
  EXPECT_FALSE(login->CSRFToken.empty());
  // The session is replaced at login: a session id known before signing in
  // is worth nothing afterwards.
  auto after = c->SessionToken();
  ASSERT_TRUE(after);
  EXPECT_NE(*before, *after);

  auto me = c->Me(Context::background());
  ASSERT_TRUE(me) << me.error().text();
  // The whole user record is compared, so the two endpoints can't describe the same account
  // differently.
  EXPECT_EQ(me->User, login->User);

  auto sub = c->Subscription(Context::background());
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(sub->Status, "active");
  // Fatal, because Plan is dereferenced on the following line.
  ASSERT_TRUE(sub->Plan);
  EXPECT_EQ(sub->Plan->Key, "relay_standard");
  EXPECT_EQ(sub->Limits.RelayCount.Value, 3);
  EXPECT_EQ(sub->Limits.FixedPortCount.Value, 2);
  EXPECT_TRUE(sub->FixedPorts.empty());  // none given in the file: "not allocated"

  auto token = c->IssueRelayToken(Context::background());
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->TokenType, "Bearer");
  EXPECT_GE(token->Token.size(), 32u);
  // A lower bound and not an exact number: seconds lost between issue and check must not fail the
  // test.
  EXPECT_GT(token->ExpiresInSeconds, 1700);
  EXPECT_FALSE(token->ExpiresAt.empty());

  ASSERT_TRUE(c->Logout(Context::background()));
  // The old cookie is dead at the service too, not only forgotten here.
  ASSERT_TRUE(c->RestoreSessionToken(*after));
  // Without the restored id this call would be refused merely for lack of a session and would say
  // nothing about the service's side of the logout.
  auto gone = c->Me(Context::background());
  ASSERT_FALSE(gone);
  ASSERT_TRUE(asAPIError(gone.error()));
  EXPECT_EQ(asAPIError(gone.error())->Code, "unauthorized");
  EXPECT_EQ(asAPIError(gone.error())->StatusCode, 401);
}

TEST_F(AccountTest, RefusalsAreCodedErrors) {
  auto c = accountclient::Client::New(svc->accountBaseURL(), 10s).value();
  auto wrong = c->Login(Context::background(), kStandardEmail, "not-the-password", "");
  ASSERT_FALSE(wrong);
  // An error that did not come from the API turns into an empty APIError, so the comparison fails
  // with a readable message and no empty optional is dereferenced.
  EXPECT_EQ(asAPIError(wrong.error()).value_or(accountclient::APIError{}).Code, "bad_credentials");
  // An unknown address must give the same code as a wrong password, or the answer would reveal
  // which addresses have accounts.
  auto nobody = c->Login(Context::background(), "nobody@example.test", "x", "");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(asAPIError(nobody.error()).value_or(accountclient::APIError{}).Code, "bad_credentials");

  // Both logins above failed, so this client is still signed out.
  auto sub = c->Subscription(Context::background());
  ASSERT_FALSE(sub);
  EXPECT_EQ(asAPIError(sub.error()).value_or(accountclient::APIError{}).Code, "unauthorized");

  // An account without a subscription can still sign in and read its status as a normal answer;
  // the refusal comes when it asks for a relay token.
  auto inactive = signIn(*svc, kInactiveEmail, "inactive-pass");
  auto isub = inactive->Subscription(Context::background());
  ASSERT_TRUE(isub);
  EXPECT_EQ(isub->Status, "inactive");
  EXPECT_EQ(isub->Reason, "not_subscribed");
  auto itoken = inactive->IssueRelayToken(Context::background());
  ASSERT_FALSE(itoken);
  EXPECT_EQ(asAPIError(itoken.error()).value_or(accountclient::APIError{}).Code, "relay_not_subscribed");
}

TEST_F(AccountTest, RawRequestsGetTheServiceErrorBody) {
  const std::uint16_t port = svc->port();
  // A session with a CSRF token, to tell "missing" from "mismatch".
  auto first = rawHTTP(port, "GET /api/auth/csrf HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(first.status, 200);
  auto at = first.head.find("quorvel_session=");
  ASSERT_NE(at, std::string::npos);
  // Takes the name together with the value, up to the first semicolon: "quorvel_session=abc;
  // Path=/" gives "quorvel_session=abc", ready to be sent back in a Cookie header.
  std::string cookie = first.head.substr(at, first.head.find(';', at) - at);
  const std::string loginBody = R"({"email":"free@example.test","password":"free-pass"})";
  // The extra text is spliced between header lines, so it must be empty or whole lines that each
  // end in CRLF. Content-Length is counted from the body, which keeps the request well formed
  // whatever the body holds.
  const auto post = [&](const std::string& path, const std::string& extra, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string name, request;
    int status;
    std::string code;
  };
  // Some rows also fix the order of the checks. The oversized body has neither cookie nor token
  // and still gets 413, not 403; the token request lacks a CSRF header and still gets 401.
  std::vector<Case> cases = {
      {"unknown path", "GET /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, "not_found"},
      {"wrong method", "GET /api/auth/logout HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405,
       "method_not_allowed"},
      {"login without csrf", post("/api/auth/relay-client/login", "Cookie: " + cookie + "\r\n", loginBody), 403,
       "csrf_required"},
      {"login with a wrong csrf",
       post("/api/auth/relay-client/login", "Cookie: " + cookie + "\r\nX-CSRF-Token: nope\r\n", loginBody), 403,
       "csrf_mismatch"},
      {"login without a session", post("/api/auth/relay-client/login", "X-CSRF-Token: nope\r\n", loginBody), 403,
       "csrf_mismatch"},
      {"token while signed out", post("/api/relay/client-token", "Cookie: " + cookie + "\r\n", "{}"), 401,
       "unauthorized"},
      {"body too large", post("/api/auth/relay-client/login", "", std::string(70000, 'x')), 413, "payload_too_large"},
      {"not HTTP", "\x16\x03\x01 garbage\r\n\r\n", 400, "bad_request"},
      {"websocket elsewhere",
       "GET /v2/other HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
       "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       404, "not_found"},
  };
  // Checks here are not fatal, so one failing row doesn't hide the rest; the name tells them
  // apart.
  for (const auto& c : cases) {
    auto a = rawHTTP(port, c.request);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_NE(a.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << c.name << ": " << a.body;
  }
  // Bad JSON in a login that passes the CSRF check.
  auto csrf = first.body.substr(first.body.find("\"csrfToken\":\"") + 13);
  csrf = csrf.substr(0, csrf.find('"'));
  // About 40 KB, well below the 70,000 bytes refused above, so the body gets as far as the JSON
  // parser and must fail there with 400.
  const std::string deep = R"({"email":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  for (const std::string& body : {std::string(R"({"email": 5, "password": )"), deep}) {
    auto badJSON = rawHTTP(
        port, post("/api/auth/relay-client/login", "Cookie: " + cookie + "\r\nX-CSRF-Token: " + csrf + "\r\n", body));
    EXPECT_EQ(badJSON.status, 400) << body.substr(0, 40);
    EXPECT_NE(badJSON.body.find("bad_request"), std::string::npos) << badJSON.body;
  }
}

}  // namespace
}  // namespace quorvel::server::test
