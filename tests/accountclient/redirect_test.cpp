// Redirects: followed within the service's own origin only, so that a login's
// password and reCAPTCHA token and the CSRF header never reach another
// server, and an https service is never left for plain http.
#include <gtest/gtest.h>

#include "accountclient/client.h"
#include "accountclient/test_env.h"
#include "support/fake_account_server.h"
#include "support/test_ca.h"

namespace quorvel::accountclient {
namespace {

using namespace std::chrono_literals;
using testenv::ScopedEnv;
using testsupport::FakeAccountServer;
using testsupport::ScriptedResponse;
using testsupport::SeenRequest;
using testsupport::TestCA;

constexpr const char* kCSRF = R"({"csrfToken":"csrf-1"})";
constexpr const char* kLogin = R"({"user":{"accountUuid":"u-1"},"csrfToken":"csrf-2"})";

// The body is empty, so when a redirect is taken as the final answer its error text comes from the
// status alone, such as "http_302: Found".
ScriptedResponse redirect(int status, std::string location) {
  ScriptedResponse r = ScriptedResponse::json(status, "");
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// Lists each request as method and target, in the order the server reports them.
std::vector<std::string> targetsOf(const FakeAccountServer& server) {
  std::vector<std::string> out;
  for (const SeenRequest& r : server.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// Both servers answer the moved login in the same way, for POST and for GET. A login that strayed
// to the other origin would therefore succeed, and the tests would notice, instead of failing on a
// missing route.
class Redirects : public ::testing::Test {
 protected:
  void SetUp() override {
    for (FakeAccountServer* s : {&service, &elsewhere}) {
      s->route("GET /api/auth/csrf", ScriptedResponse::json(200, kCSRF));
      s->route("POST /moved/login", ScriptedResponse::json(200, kLogin));
      s->route("GET /moved/login", ScriptedResponse::json(200, kLogin));
    }
  }

  // A new client is made for each call, so each login starts without a CSRF token and fetches one
  // first. The request counts in the tests include that fetch.
  Result<LoginResponse> login() {
    auto c = Client::New(service.baseURL(), 5s);
    EXPECT_TRUE(c.has_value());
    if (!c) return fail(c.error());
    return (*c)->Login(Context::background(), "a@example.com", "secret-password", "captcha-token");
  }

  testenv::NoProxyEnv noProxy;
  FakeAccountServer service;
  FakeAccountServer elsewhere;
};

// Each login adds three requests: the CSRF fetch, the original POST and the repeated one. 307 and
// 308 keep the method and body, while 303 turns the repeat into a GET with no body. A scheme
// written "HTTP" still counts as the same origin.
TEST_F(Redirects, WithinTheServiceTheLoginIsRepeatedWhole) {
  const std::string self = "http://127.0.0.1:" + std::to_string(service.port());
  struct Case {
    int status;
    std::string location;
    const char* method;  // of the repeated request
  } cases[] = {
      {307, "/moved/login", "POST"},
      {308, self + "/moved/login", "POST"},
      {307, "HTTP://127.0.0.1:" + std::to_string(service.port()) + "/moved/login", "POST"},
      {303, "/moved/login", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location + " " + std::to_string(c.status));
    service.route("POST /api/auth/relay-client/login", redirect(c.status, c.location));
    auto before = service.requests().size();
    auto res = login();
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->CSRFToken, "csrf-2");
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), before + 3);
    const SeenRequest& repeated = seen.back();
    EXPECT_EQ(repeated.method, c.method);
    EXPECT_EQ(repeated.path, "/moved/login");
    if (std::string(c.method) == "POST") {
      // The second-last request is the original login, so this compares the repeat with what was
      // first sent.
      EXPECT_EQ(repeated.body, seen[seen.size() - 2].body);
      EXPECT_EQ(repeated.header("X-CSRF-Token"), "csrf-1");
    } else {
      EXPECT_EQ(repeated.body, "");
    }
  }
}

// Different ports and different host names both make another origin, even where the name leads to
// the same machine. The "//localhost" form takes its scheme from the current request and must be
// resolved before the origins are compared.
TEST_F(Redirects, ToAnotherOriginTheRedirectIsTheAnswer) {
  const std::string other = std::to_string(elsewhere.port());
  const std::string same = std::to_string(service.port());
  struct Case {
    int status;
    std::string location;
  } cases[] = {
      {307, "http://127.0.0.1:" + other + "/moved/login"},
      {308, "http://127.0.0.1:" + other + "/moved/login"},
      {302, "http://127.0.0.1:" + other + "/moved/login"},
      // Another name for the same server is another origin.
      {307, "http://localhost:" + same + "/moved/login"},
      {307, "//localhost:" + same + "/moved/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location + " " + std::to_string(c.status));
    service.route("POST /api/auth/relay-client/login", redirect(c.status, c.location));
    auto before = service.requests().size();
    auto res = login();
    ASSERT_FALSE(res.has_value());
    auto api = asAPIError(res.error());
    ASSERT_TRUE(api.has_value()) << res.error().text();
    EXPECT_EQ(api->StatusCode, c.status);
    // The two are the CSRF fetch and the original login. A third would mean that the redirect to
    // localhost, which shares this server's port, had been followed.
    EXPECT_EQ(service.requests().size(), before + 2) << "the login went to the other name";
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The plain server would answer the redirected request with a valid account, so following the
// redirect would show up as a successful Me. Instead the 302 is returned as an error and the plain
// server sees nothing.
TEST(RedirectsFromHTTPS, NeverToPlainHTTP) {
  testenv::NoProxyEnv noProxy;
  TestCA certs;
  ScopedEnv caFile("SSL_CERT_FILE", certs.caFile());
  FakeAccountServer secure(FakeAccountServer::TLSFiles{certs.certFile(), certs.keyFile()});
  FakeAccountServer plain;
  plain.route("GET /api/account/me", ScriptedResponse::json(200, R"({"user":{"accountUuid":"u-plain"}})"));
  secure.route("GET /api/account/me", redirect(302, plain.baseURL() + "/api/account/me"));
  secure.route("GET /v2/me", ScriptedResponse::json(200, R"({"user":{"accountUuid":"u-2"}})"));
  auto client = Client::New(secure.baseURL(), 5s);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->RestoreSessionToken("session").has_value());

  auto me = (*client)->Me(Context::background());
  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(me.error().text(), "http_302: Found");
  EXPECT_TRUE(plain.requests().empty());

  // Within the https service a redirect still works.
  secure.route("GET /api/account/me", redirect(301, "/v2/me"));
  // The same client is used again, which shows that the refused redirect left its session in
  // place. The repeated request carries the cookie too.
  me = (*client)->Me(Context::background());
  ASSERT_TRUE(me.has_value()) << me.error().text();
  EXPECT_EQ(me->User.AccountUUID, "u-2");
  EXPECT_EQ(secure.requests().back().header("Cookie"), "quorvel_session=session");
}

TEST(RedirectLoop, EndsWithTheRedirectAsTheAnswer) {
  testenv::NoProxyEnv noProxy;
  FakeAccountServer server;
  server.route("GET /api/account/me", redirect(302, "/api/account/me"));
  auto client = Client::New(server.baseURL(), 5s);
  ASSERT_TRUE(client.has_value());
  auto me = (*client)->Me(Context::background());
  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(me.error().text(), "http_302: Found");
  // The first request plus ten followed redirects makes eleven. The eleventh answer, still a 302,
  // is then handed back as the result.
  EXPECT_EQ(targetsOf(server).size(), 11u);
}

}  // namespace
}  // namespace quorvel::accountclient
