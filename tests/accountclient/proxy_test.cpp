// An https service reached through an HTTP CONNECT proxy: only the service's
// own answers count, never the proxy's answer to the tunnel request.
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
using testsupport::FakeTunnelProxy;
using testsupport::ScriptedResponse;
using testsupport::TestCA;

constexpr const char* kHost = "account.quorvel.test";

// Members are built in declaration order, and the fixture depends on it. noProxy first saves and
// removes the proxy variables, then httpsProxy sets https_proxy to the running proxy. Destruction
// runs in reverse, so https_proxy is unset first and noProxy then puts the surrounding value back.
// The certificate is issued for kHost, the name the client connects to.
class ThroughProxy : public ::testing::Test {
 protected:
  ThroughProxy()
      : certs({kHost}, {}),
        service(FakeAccountServer::TLSFiles{certs.certFile(), certs.keyFile()}),
        caFile("SSL_CERT_FILE", certs.caFile()),
        httpsProxy("https_proxy", proxy.url()) {}

  // The service by a name that only the proxy resolves (to 127.0.0.1).
  std::string baseURL() const { return std::string("https://") + kHost + ":" + std::to_string(service.port()); }
  std::string target() const { return std::string(kHost) + ":" + std::to_string(service.port()); }

  std::shared_ptr<Client> newClient(std::chrono::milliseconds timeout = 5s) {
    // The client is made after the fixture's constructor has set https_proxy and SSL_CERT_FILE,
    // and both stay set until the fixture is destroyed.
    auto c = Client::New(baseURL(), timeout);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return c ? *c : nullptr;
  }

  // The CSRF answer, ending its connection so that the next exchange needs a
  // new tunnel.
  static ScriptedResponse csrfThenClose() {
    ScriptedResponse r = ScriptedResponse::json(200, R"({"csrfToken":"csrf-1"})");
    // Without this the connection could be reused and the tunnel count in the first test would no
    // longer come to two.
    r.closeAfterBody = true;
    return r;
  }

  testenv::NoProxyEnv noProxy;
  TestCA certs;
  FakeAccountServer service;
  FakeTunnelProxy proxy;
  ScopedEnv caFile;
  ScopedEnv httpsProxy;
};

// Two tunnels carry three requests. The CSRF answer closes the first tunnel, Me opens a second
// one, and Logout reuses it along with the token already fetched. The 401 body has no message, so
// the status text "Unauthorized" stands in for it.
TEST_F(ThroughProxy, AnswersComeFromTheService) {
  service.route("GET /api/auth/csrf", csrfThenClose());
  service.route("POST /api/auth/logout", ScriptedResponse::json(204, ""));
  service.route("GET /api/account/me", ScriptedResponse::json(401, R"({"error":{"code":"unauthorized"}})"));
  auto client = newClient();
  ASSERT_TRUE(client);

  auto token = client->FetchCSRF(Context::background());
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_EQ(*token, "csrf-1");
  auto me = client->Me(Context::background());
  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(me.error().text(), "unauthorized: Unauthorized");
  EXPECT_TRUE(client->Logout(Context::background()).has_value());

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/auth/csrf");
  EXPECT_EQ(seen[2].target, "/api/auth/logout");
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{target(), target()}));
}

TEST_F(ThroughProxy, ServiceFailingAfterTheTunnelIsUpIsARequestFailure) {
  ScriptedResponse drop;
  drop.drop = true;
  ScriptedResponse hold;
  // A held answer never completes, so this case ends through the 500ms limit given to newClient
  // below.
  hold.hold = true;
  struct Case {
    const char* name;
    ScriptedResponse answer;
  } cases[] = {{"connection dropped", drop}, {"no answer", hold}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.route("GET /api/auth/csrf", c.answer);
    auto client = newClient(500ms);
    ASSERT_TRUE(client);
    auto token = client->FetchCSRF(Context::background());
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().text(), "account request failed");

    // Logout does not report success without an answer from the service.
    service.route("GET /api/auth/csrf", csrfThenClose());
    // Here the CSRF fetch succeeds and closes its tunnel, so it is the logout request itself, sent
    // through a new tunnel, that is dropped or held.
    service.route("POST /api/auth/logout", c.answer);
    auto st = client->Logout(Context::background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "account request failed");
  }
}

// Both refusals carry JSON shaped like the service's own errors. If the client parsed the proxy's
// answer, the 403 would surface as a csrf_mismatch from the service, so asAPIError must find
// nothing in the failure.
TEST_F(ThroughProxy, RefusedTunnelIsARequestFailureNotAServiceError) {
  ScriptedResponse auth = ScriptedResponse::json(407, R"({"error":{"code":"proxy_auth","message":"sign in"}})");
  auth.headers = {{"Proxy-Authenticate", R"(Basic realm="proxy")"}};
  ScriptedResponse forbidden = ScriptedResponse::json(403, R"({"error":{"code":"csrf_mismatch","message":"no"}})");
  for (const auto& refusal : {auth, forbidden}) {
    SCOPED_TRACE(refusal.status);
    proxy.refuse(refusal);
    auto client = newClient();
    ASSERT_TRUE(client);
    auto token = client->FetchCSRF(Context::background());
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().text(), "account request failed");
    EXPECT_FALSE(asAPIError(token.error()).has_value());

    ASSERT_TRUE(client->RestoreSessionToken("session").has_value());
    // The earlier fetch left no CSRF token, so Logout has to ask for one first and meets the same
    // refusal.
    auto st = client->Logout(Context::background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "account request failed");
    EXPECT_FALSE(asAPIError(st.error()).has_value());
  }
  // Checked after the loop, so it covers both refusals.
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace quorvel::accountclient
